// A stored field's name as the screens show it: the Work screen's card titles for the fields a
// curator meets first, the others spelt out from their stored names.
const names: Record<string, string> = {
  title: 'Title',
  date_text: 'Date',
  artist_display: 'Artist',
  artist: 'Artist',
  medium: 'Medium',
  dimensions: 'Dimensions',
  dimensions_text: 'Dimensions',
  credit_line: 'Credit line',
  rights: 'Rights',
  rights_basis: 'Why the rights are as they are',
  license: 'Licence',
  picture: 'Picture',
  picture_path: 'Picture',
  description: 'Description',
  artist_wikidata: "Artist's Wikidata number",
  object_wikidata: "Work's Wikidata number",
};

export function fieldName(field: string): string {
  const known = names[field];
  if (known !== undefined) return known;
  const spaced = field.replaceAll('_', ' ').trim();
  return spaced === '' ? field : spaced.charAt(0).toUpperCase() + spaced.slice(1);
}
