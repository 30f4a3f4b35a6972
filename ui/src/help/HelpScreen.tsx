import type { ComponentChildren } from 'preact';

// The first things a new curator does, step by step. The bold names are the labels the other
// screens show, so a label changed there is changed here too.
function Steps({ children }: { children: ComponentChildren }) {
  return <ol class="help-steps subheadline muted">{children}</ol>;
}

export function HelpScreen() {
  return (
    <div class="help-screen">
      <h2 class="large-title">Help</h2>
      <p class="subheadline muted">Five things people do first.</p>

      <section>
        <h3 class="title-3">Bring in a file</h3>
        <Steps>
          <li>
            Open <b>Bring in</b> and press <b>Choose the file…</b>.
          </li>
          <li>
            Under <b>Match the columns</b>, say what each column holds, then press <b>Save this mapping</b>.
          </li>
          <li>Check the preview of how the records would arrive.</li>
          <li>
            Press the <b>Bring in all</b> button at the bottom. The app reads the file. Your library does not change
            yet.
          </li>
          <li>
            Check the review, press <b>Apply — all or nothing</b> and type your library's name. One undo in{' '}
            <b>History</b> takes it back.
          </li>
        </Steps>
      </section>

      <section>
        <h3 class="title-3">Find a work</h3>
        <Steps>
          <li>
            Open <b>Library</b> and type in <b>Search every word of every field</b>.
          </li>
          <li>
            To narrow the list, press a choice under <b>Source</b> or <b>Rights</b>.
          </li>
          <li>Press a work's picture to open it.</li>
          <li>
            To start again, press <b>Clear all filters</b>.
          </li>
        </Steps>
      </section>

      <section>
        <h3 class="title-3">Correct a value</h3>
        <Steps>
          <li>Open the work from the Library.</li>
          <li>
            Beside the value, press <b>Propose a correction…</b>. Type the <b>New value</b> and the <b>Citation</b>,
            then press <b>Save correction for review</b>.
          </li>
          <li>
            Press <b>Review before anything is written…</b>, type your library's name and press{' '}
            <b>Write to the collection</b>.
          </li>
        </Steps>
      </section>

      <section>
        <h3 class="title-3">Make a collection</h3>
        <Steps>
          <li>
            Open <b>Collections</b> and press <b>New collection…</b>. Give it a title and press{' '}
            <b>Save new collection for review</b>.
          </li>
          <li>
            Press <b>Review &amp; add</b> at the top, type your library's name and press <b>Apply these changes</b>.
          </li>
          <li>
            To put works in it, tick them in <b>Library</b> and press <b>Add to collection…</b>. Then apply that from{' '}
            <b>Review &amp; add</b> too.
          </li>
        </Steps>
      </section>

      <section>
        <h3 class="title-3">Back up and restore</h3>
        <p class="subheadline muted">
          Once a day the app copies your library into its backups folder and keeps one for each of the last seven days. You find backups in{' '}
          <b>Settings</b>.
        </p>
        <Steps>
          <li>
            To make a copy now, press <b>Back up now</b>. To see that it can be read, press{' '}
            <b>Check the newest backup</b>.
          </li>
          <li>
            Press <b>Show recovery key</b> and keep the key somewhere other than this computer. You need it to open a backup
            on another computer.
          </li>
          <li>
            To restore, press <b>Restore from a backup…</b>, then <b>Choose the backup…</b>. Name the restored library,
            press <b>Choose…</b> to pick an empty folder, then press <b>Restore</b>.
          </li>
        </Steps>
        <p class="footnote muted">A restore makes a new library beside your others. It changes none of the ones you have.</p>
      </section>
    </div>
  );
}
