// Puts the seven font files of the page, under the names the style sheet asks for, into the fonts
// folder (TC_FONTS_DIR, else ui/.fonts). Inter and Plus Jakarta Sans come as TTF files from their
// npm packages; JetBrains Mono's variable font ships only as WOFF2, so its Latin file is unpacked
// to TTF with Debian's woff2_decompress. All seven are under the SIL Open Font License.
import { copyFileSync, mkdirSync, mkdtempSync, rmSync } from 'node:fs';
import { execFileSync } from 'node:child_process';
import { dirname, join, resolve } from 'node:path';
import { tmpdir } from 'node:os';
import { fileURLToPath } from 'node:url';

const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const out = resolve(process.env.TC_FONTS_DIR ?? join(root, '.fonts'));
const modules = join(root, 'node_modules');
mkdirSync(out, { recursive: true });

const copies = [
  ['@expo-google-fonts/inter/400Regular/Inter_400Regular.ttf', 'Inter-Regular.ttf'],
  ['@expo-google-fonts/inter/500Medium/Inter_500Medium.ttf', 'Inter-Medium.ttf'],
  ['@expo-google-fonts/inter/600SemiBold/Inter_600SemiBold.ttf', 'Inter-SemiBold.ttf'],
  ['@expo-google-fonts/plus-jakarta-sans/600SemiBold/PlusJakartaSans_600SemiBold.ttf', 'PlusJakartaSans-SemiBold.ttf'],
  ['@expo-google-fonts/plus-jakarta-sans/700Bold/PlusJakartaSans_700Bold.ttf', 'PlusJakartaSans-Bold.ttf'],
  ['@expo-google-fonts/plus-jakarta-sans/800ExtraBold/PlusJakartaSans_800ExtraBold.ttf', 'PlusJakartaSans-ExtraBold.ttf'],
];
for (const [from, to] of copies) copyFileSync(join(modules, from), join(out, to));

// woff2_decompress writes beside its input, so it works on a private copy.
const scratch = mkdtempSync(join(tmpdir(), 'tc-fonts-'));
try {
  const packed = join(scratch, 'JetBrainsMono-Variable.woff2');
  copyFileSync(join(modules, '@fontsource-variable/jetbrains-mono/files/jetbrains-mono-latin-wght-normal.woff2'), packed);
  execFileSync('/usr/bin/woff2_decompress', [packed], { stdio: ['ignore', 'ignore', 'inherit'] });
  copyFileSync(join(scratch, 'JetBrainsMono-Variable.ttf'), join(out, 'JetBrainsMono-Variable.ttf'));
} finally {
  rmSync(scratch, { recursive: true, force: true });
}
