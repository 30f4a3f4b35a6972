import { useState } from 'preact/hooks';
import { call } from '../client/client';
import { useLoad } from './load';

interface PictureFolder {
  path: string;
  reachable: boolean;
}

export function unreachableFolderSentence(path: string): string {
  return (
    'The picture folder ' +
    path +
    ' cannot be reached, so some works show no picture. Connect the disk it is on, or choose the folder again in Settings.'
  );
}

// One line for each picture folder that cannot be reached. Asked again whenever the key changes; a
// failed call keeps the previous list.
export function PictureFolderNotice({ checkKey }: { checkKey: string }) {
  const [unreachable, setUnreachable] = useState<string[]>([]);
  useLoad(() => call<PictureFolder[]>('picture_folders'), [checkKey], {
    onAnswer: (folders) => setUnreachable(folders.filter((folder) => !folder.reachable).map((folder) => folder.path)),
  });
  if (unreachable.length === 0) return null;
  return (
    <div class="picture-notice">
      {unreachable.map((path) => (
        <p key={path}>
          {unreachableFolderSentence(path)}
        </p>
      ))}
    </div>
  );
}
