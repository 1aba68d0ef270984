import type { ScreenProps } from "../frame/screenProps";

// Windows whose pages are still to come show an empty, themed surface instead of an error.
export default function NotBuilt(_props: ScreenProps) {
  return <div className="not-built" />;
}
