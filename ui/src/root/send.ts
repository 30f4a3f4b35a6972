// groups_page answers a timed page: {value: {groups: [...], next}, elapsed_ms}. The send action
// takes the first group of a one-group page.
export function firstGroupId(answer: unknown): string | null {
  const groups = (answer as { value?: { groups?: unknown } } | null)?.value?.groups;
  if (!Array.isArray(groups) || groups.length === 0) return null;
  const id = (groups[0] as { group_id?: unknown } | null)?.group_id;
  return typeof id === 'string' ? id : null;
}
