import { render, screen } from "@testing-library/react";
import { describe, expect, it, vi } from "vitest";
import { App } from "../App";
import { BrandMark, markWidth } from "./BrandMark";
import { ErrorBoundary } from "./ErrorBoundary";

describe("brand mark", () => {
  it.each([
    [32, 24],
    [18, 13],
    [324, 241],
    [1, 1],
  ])("at %i px high is %i px wide", (height, width) => {
    expect(markWidth(height)).toBe(width);
    const { container } = render(<BrandMark height={height} />);
    const img = container.querySelector("img")!;
    expect([img.getAttribute("height"), img.getAttribute("width")]).toEqual([String(height), String(width)]);
  });

  it("is hidden from assistive technology only when it has no alternative text, and never draggable", () => {
    const { container } = render(
      <>
        <BrandMark />
        <BrandMark height={32} alt="Brisklode" />
      </>,
    );
    const [plain, named] = [...container.querySelectorAll("img")];
    expect(plain).toHaveAttribute("aria-hidden", "true");
    expect(plain).toHaveAttribute("alt", "");
    expect(plain).toHaveAttribute("height", "18");
    expect(named).not.toHaveAttribute("aria-hidden");
    expect(screen.getByAltText("Brisklode")).toBe(named);
    for (const img of [plain, named]) expect(img).toHaveAttribute("draggable", "false");
  });
});

describe("main shell", () => {
  it("shows the mark at 18 px and the product word in the header", () => {
    const { container } = render(<App />);
    const header = screen.getByRole("banner");
    expect(header).toHaveTextContent("BRISKLODE");
    expect(header.querySelector("img")).toHaveAttribute("height", "18");
    expect(container.querySelector(".shell-content")).toBeInTheDocument();
  });
});

describe("error boundary", () => {
  function Broken(): never {
    throw new Error("cell read before load");
  }

  it("replaces the interface with the failure page and logs the failure", () => {
    const logged = vi.spyOn(console, "error").mockImplementation(() => {});
    render(
      <ErrorBoundary>
        <Broken />
      </ErrorBoundary>,
    );
    expect(screen.getByRole("heading")).toHaveTextContent("Something went wrong");
    expect(screen.getByRole("alert")).toHaveTextContent("cell read before load");
    expect(screen.getByRole("button", { name: "Reload" })).toBeInTheDocument();
    expect(logged.mock.calls.some((args) => args[0] === "Unhandled render error:")).toBe(true);
    logged.mockRestore();
  });

  it("renders its children when nothing fails", () => {
    render(
      <ErrorBoundary>
        <p>fine</p>
      </ErrorBoundary>,
    );
    expect(screen.getByText("fine")).toBeInTheDocument();
  });
});
