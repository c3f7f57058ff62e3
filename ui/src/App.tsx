import { BrandMark } from "./ui/BrandMark";

/** The main shell's frame: the header with the brand, then the content area the views fill. */
export function App() {
  return (
    <div className="shell">
      <header className="shell-header">
        <BrandMark height={18} />
        <span className="shell-wordmark">BRISKLODE</span>
      </header>
      <div className="shell-content" />
    </div>
  );
}
