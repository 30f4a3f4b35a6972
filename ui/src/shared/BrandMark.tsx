// The product's mark: a white glyph on a black square whose corner radius is 41/242 of its side.
export function BrandMark({ size, label = '' }: { size: number; label?: string }) {
  return (
    <svg
      class="brand-mark"
      width={size}
      height={size}
      viewBox="0 0 242 242"
      role="img"
      aria-label={label}
      aria-hidden={label === '' ? 'true' : undefined}
    >
      <rect width="242" height="242" rx="41" ry="41" fill="#000" />
      <path d="M53 58h136v29h-53v77h24v20h-54V87H53z" fill="#fff" />
    </svg>
  );
}
