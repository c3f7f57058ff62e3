import { Component, type ErrorInfo, type ReactNode } from "react";
import { errorMessage } from "../transport/errors";

interface State {
  error: unknown;
  failed: boolean;
}

/** Replaces the whole interface after a render failure; it does not try to recover. */
export class ErrorBoundary extends Component<{ children: ReactNode }, State> {
  override state: State = { error: null, failed: false };

  static getDerivedStateFromError(error: unknown): State {
    return { error, failed: true };
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("Unhandled render error:", error, info.componentStack);
  }

  override render(): ReactNode {
    if (!this.state.failed) return this.props.children;
    return (
      <main className="error-page" role="alert">
        <h1>Something went wrong</h1>
        <p>The interface hit an unexpected error and can't continue. Reloading rebuilds it from the current state.</p>
        <code>{errorMessage(this.state.error)}</code>
        <button type="button" className="dialog-button dialog-button--primary" onClick={() => window.location.reload()}>
          Reload
        </button>
      </main>
    );
  }
}
