import { Component, type ErrorInfo, type ReactNode } from "react";
import { errorText } from "../lib/errors";
import { t } from "../lib/i18n";

interface Props {
  resetKey: string;
  silent?: boolean;
  children: ReactNode;
}

interface State {
  error: unknown;
  key: string;
}

export class ErrorBoundary extends Component<Props, State> {
  override state: State = { error: null, key: this.props.resetKey };

  static getDerivedStateFromError(error: unknown): Partial<State> {
    return { error: error ?? "error" };
  }

  static getDerivedStateFromProps(props: Props, state: State): Partial<State> | null {
    return props.resetKey !== state.key ? { error: null, key: props.resetKey } : null;
  }

  override componentDidCatch(error: unknown, info: ErrorInfo): void {
    console.error("render failed", error, info.componentStack);
  }

  override render(): ReactNode {
    if (this.state.error === null) return this.props.children;
    if (this.props.silent) return null;
    return (
      <div className="error-screen" role="alert">
        <h2>{t("Something went wrong in this window.")}</h2>
        <pre className="selectable">{errorText(this.state.error)}</pre>
        <button className="btn primary" autoFocus onClick={() => window.location.reload()}>
          {t("Reload")}
        </button>
      </div>
    );
  }
}
