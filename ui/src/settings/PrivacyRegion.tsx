// The Settings region that says everything the program holds or sends that could say something about a
// person, with the once-a-day update check's switch. The texts are fixed; only the switch reads the program.
import { chooseUpdateCheck, updateFeed, useUpdateView } from '../root/Banners';
import { supportAddress } from './CareRegions';

interface HeldItem {
  what: string;
  why: string;
  who: string;
  kept: string;
}

const held: HeldItem[] = [
  {
    what: 'Everything in the files you bring in, every column of every row, including any names or contact details of artists, lenders or donors',
    why: "To keep the museum's original record and show where each fact came from",
    who: 'Nobody. It stays in the library on this computer',
    kept: 'As long as the library is kept. The app does not delete original records',
  },
  {
    what: 'Artist names and dates, credit and licence lines, collection titles and descriptions',
    why: 'To catalogue the works and to write the files you send',
    who: 'Whoever you give your release files to',
    kept: 'As long as the library is kept, in its history and undo copies too',
  },
  {
    what: 'The curator name on each change, send and withdrawal, and any reason written with it',
    why: 'So the museum can see who changed what, and undo it',
    who: "Whoever you give your release files to (the sender's name is in them)",
    kept: 'As long as the library is kept. History is never rewritten',
  },
  {
    what: 'Release files, including replaced and withdrawn ones kept in releases/ended',
    why: 'To publish a collection and to keep what was published',
    who: 'Whoever you give them to. The app uploads nothing',
    kept: 'Until you remove them from the library folder. The app never deletes them',
  },
  {
    what: "Backups of the whole library, sealed with a key kept in this computer's keyring",
    why: 'To bring the library back if something goes wrong',
    who: 'Nobody',
    kept: 'The newest of each of the last seven days with a backup, and the three newest of today; older ones are deleted when a new backup succeeds',
  },
  {
    what: 'The problems log: when something failed and the message, which can include file paths with your computer user name or values from a record. Passwords and keys are blanked',
    why: 'To find out what went wrong',
    who: 'Nobody, unless you send it to us',
    kept: 'Up to 2 MB, plus one older file; then the oldest is dropped',
  },
  {
    what: 'Folder and file paths (which can include your computer user name), your settings and the list of libraries',
    why: 'To open your libraries and find your files',
    who: 'Nobody',
    kept: 'Until you remove them from this computer',
  },
  {
    what: "When you have allowed an enrichment program to use the internet and you try or run it: what the program reads of each work, such as the title, artist names, reference numbers and object numbers, and this computer's internet address",
    why: 'To look a work or an artist up in a public reference',
    who: 'The public references the program declares on the Enrich screen, only the one the runner names',
    kept: 'The addresses asked for are kept with the library. Each reference keeps its own records under its own terms',
  },
  {
    what:
      'A read of ' +
      updateFeed +
      ", at most once a day while the app is open. It carries no data about you or your collection; the server sees this computer's internet (IP) address, as with any web request",
    why: 'To tell you when the download page has a different version. You can turn it off in Settings › Privacy',
    who: 'The download page of Trezzolane Collection and the content-delivery service that serves it',
    kept: 'The app keeps the time of the last read and the version it found, in its settings. The content-delivery service keeps its own records under its own terms',
  },
  {
    what:
      'What you send when you write to ' +
      supportAddress +
      ': your e-mail address, the text and any attachment, such as a saved problem report (app and Linux versions, and when and where problems happened)',
    why: 'To answer you',
    who: 'Trezzolane and the service that carries its e-mail',
    kept: 'As long as needed to answer; deleted on request',
  },
];

function UpdateCheckBox() {
  const [view, setView] = useUpdateView(false);
  if (view === null) return null;
  return (
    <label class="check-row">
      <input
        type="checkbox"
        checked={view.on}
        onChange={(event) => {
          const on = event.currentTarget.checked;
          void chooseUpdateCheck(on).then((answer) => {
            if (answer !== null) setView(answer);
          });
        }}
      />
      <span>Check once a day for a different version</span>
    </label>
  );
}

export function PrivacyRegion() {
  return (
    <section class="settings-region" aria-labelledby="settings-privacy">
      <h3 id="settings-privacy" class="title-3">
        Privacy
      </h3>
      <p class="footnote">
        Your collection stays on this computer. There is no account, and the app sends Trezzolane no data about you, your
        collection or what you do with it. This is everything it holds or sends that could say something about a person.
      </p>
      <p class="footnote">
        {'Once a day the app reads '}
        <code class="mono">{updateFeed}</code>
        {
          " to see whether the download page has a different version. The server sees this computer's internet (IP) address, as with any web request."
        }
      </p>
      <UpdateCheckBox />
      <ul class="privacy-list footnote">
        {held.map((item) => (
          <li key={item.what}>
            <b>{item.what}.</b>
            <div>{'Why: ' + item.why + '.'}</div>
            <div>{'Who receives it: ' + item.who + '.'}</div>
            <div>{'Kept: ' + item.kept + '.'}</div>
          </li>
        ))}
      </ul>
      <p class="footnote">
        The only outside addresses the enrichments that come with the app can reach, and only after you allow that
        enrichment on the Enrich screen. Until then none of them is contacted. A program you add yourself also needs your
        permission, and reaches only the addresses it declares.
      </p>
      <p class="footnote muted">The enrichments that come with this app reach no outside address.</p>
      <p class="footnote">
        <b>If data is exposed</b>
      </p>
      <p class="footnote">
        {'If you think personal data held by the app has been exposed, write to ' +
          supportAddress +
          '. Where Trezzolane holds the data and there is a real risk of significant harm, it tells the people affected and Canada’s privacy commissioner as soon as it can, and the authority in the European Union within 72 hours where that law applies. For data on your own computer, your museum decides and reports; we help.'}
      </p>
    </section>
  );
}
