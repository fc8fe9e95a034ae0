// Saving a file the page made: through the launcher's save dialog when the
// app runs inside it, else as a browser download.
import { findBridge } from '../data/start.js';
import { blobBase64 } from '../data/transport.js';

// Answers the saved path (or the name for a download), or null when the user
// cancelled the dialog.
export async function saveFile(blob, name, command = 'ol_save_file') {
  const bridge = findBridge(globalThis);
  if (bridge) {
    const data = await blobBase64(blob);
    return bridge.invoke(command, { name, data });
  }
  const url = URL.createObjectURL(blob);
  const a = document.createElement('a');
  a.href = url;
  a.download = name;
  document.body.appendChild(a);
  a.click();
  a.remove();
  setTimeout(() => URL.revokeObjectURL(url), 10000);
  return name;
}

export const saveVideo = (blob, name) => saveFile(blob, name, 'ol_save_video');
