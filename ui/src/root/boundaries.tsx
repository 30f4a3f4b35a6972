import { Component, type ComponentChildren } from 'preact';

interface BoundaryState {
  failed: boolean;
}

// A screen that fails while drawn gives way to a one-line notice; the rest of the page stays.
export class ScreenBoundary extends Component<{ name: string; children: ComponentChildren }, BoundaryState> {
  state: BoundaryState = { failed: false };

  static getDerivedStateFromError(): BoundaryState {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    console.error('screen ' + this.props.name + ' failed while drawn', error);
  }

  render() {
    if (this.state.failed) {
      return (
        <div class="alert" role="alert">
          {'This page could not be shown: ' + this.props.name + '. Choose another page in the sidebar.'}
        </div>
      );
    }
    return this.props.children;
  }
}

// A failure of the frame itself.
export class OuterBoundary extends Component<{ children: ComponentChildren }, BoundaryState> {
  state: BoundaryState = { failed: false };

  static getDerivedStateFromError(): BoundaryState {
    return { failed: true };
  }

  componentDidCatch(error: unknown): void {
    console.error('the page frame failed while drawn', error);
  }

  render() {
    if (this.state.failed) {
      return (
        <div class="alert" role="alert">
          Collection Management could not open. Quit and open the app again.
        </div>
      );
    }
    return this.props.children;
  }
}
