import markUrl from "../assets/mark.png";

const MARK_WIDTH = 241;
const MARK_HEIGHT = 324;

/** The mark's width at a given height, keeping the picture's proportions. */
export function markWidth(height: number): number {
  return Math.round((height * MARK_WIDTH) / MARK_HEIGHT);
}

export interface BrandMarkProps {
  height?: number;
  alt?: string;
}

export function BrandMark({ height = 18, alt }: BrandMarkProps) {
  const decorative = alt === undefined || alt === "";
  return (
    <img
      className="brand-mark"
      src={markUrl}
      height={height}
      width={markWidth(height)}
      alt={alt ?? ""}
      aria-hidden={decorative ? true : undefined}
      draggable={false}
    />
  );
}
