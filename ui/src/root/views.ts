import type { ComponentType } from 'preact';
import { BringinScreen } from '../bringin/BringinScreen';
import { EnrichScreen } from '../enrich/EnrichScreen';
import { CollectionsScreen } from '../collections/CollectionsScreen';
import { CompletenessScreen } from '../completeness/CompletenessScreen';
import { ReleaseFilesScreen } from '../releases/ReleaseFilesScreen';
import { HelpScreen } from '../help/HelpScreen';
import { HistoryScreen } from '../history/HistoryScreen';
import { LibraryScreen } from '../library/LibraryScreen';
import { SettingsScreen } from '../settings/SettingsScreen';
import { WorkScreen } from '../work/WorkScreen';
import type { ScreenId, ScreenProps } from './screens';

// The screens that exist in this build; until a screen is built the frame shows nothing in its
// place (behind the library gate when the screen has one).
export const screenViews: Partial<Record<ScreenId, ComponentType<ScreenProps>>> = {
  library: LibraryScreen,
  work: WorkScreen,
  'curator-settings': SettingsScreen,
  help: HelpScreen,
  bringin: BringinScreen,
  'curator-history': HistoryScreen,
  enrich: EnrichScreen,
  collections: CollectionsScreen,
  send: ReleaseFilesScreen,
  completeness: CompletenessScreen,
};
