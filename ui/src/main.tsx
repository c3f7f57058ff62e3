import { StrictMode } from "react";
import { createRoot } from "react-dom/client";
import "./styles/index.css";
import { App } from "./App";
import { ErrorBoundary } from "./ui/ErrorBoundary";

// Only the test build carries the end-to-end hook; in the shipped build this branch is removed.
if (import.meta.env.MODE === "e2e") {
  void import("./e2e/hook").then(({ installE2eHook }) => installE2eHook(window));
}

const root = document.getElementById("root");
if (!root) throw new Error('The element "root" is missing from index.html.');

createRoot(root).render(
  <StrictMode>
    <ErrorBoundary>
      <App />
    </ErrorBoundary>
  </StrictMode>,
);
