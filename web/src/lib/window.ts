import { backend, windowLabel, windowOp } from "../backend/backend";

export async function closeCurrentWindow(): Promise<void> {
  try {
    await backend.closeWindow(await windowLabel());
  } catch (error) {
    console.error(error);
    window.close();
  }
}

export function setWindowTitle(title: string): void {
  if (document.title !== title) document.title = title;
  void windowOp("setTitle", { title }).catch(() => undefined);
}
