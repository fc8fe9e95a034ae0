// The page's file dialogs: saving a file the page made (through the
// launcher's save dialog when the app runs inside it, else as a browser
// download) and choosing a file through the system's chooser. One dialog at a
// time: the button that asked for it shows it busy until it has answered, and
// every file-dialog button of the page does nothing meanwhile, so two quick
// clicks never stack two dialogs whose answers would contradict each other.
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

// The button whose dialog is open or on its way; null when none is.
let asking = null;

function showBusy(button, on) {
  if (!button) return;
  button.classList.toggle('busy', on);
  if (on) button.setAttribute('aria-busy', 'true');
  else button.removeAttribute('aria-busy');
}

// Runs `work` (which opens one dialog and answers once it has closed) for a
// click on `button`; a click while another dialog is open or opening does
// nothing and answers undefined. The busy sign is drawn before the work
// starts: making the file and opening the dialog can take seconds.
export async function oneDialog(button, work) {
  if (asking) return undefined;
  asking = button;
  showBusy(button, true);
  try {
    await painted();
    return await work();
  } finally {
    asking = null;
    showBusy(button, false);
  }
}

// A click on `button` opens the chooser of the file input `input`; the input's
// own change handler takes the file. The chooser must be asked for within the
// click itself (the browser allows it only then), and it answers with
// `change` or, when cancelled, `cancel`.
export function chooseFile(button, input) {
  if (asking) return;
  asking = button;
  showBusy(button, true);
  const done = () => {
    input.removeEventListener('change', done);
    input.removeEventListener('cancel', done);
    if (asking === button) asking = null;
    showBusy(button, false);
  };
  input.addEventListener('change', done);
  input.addEventListener('cancel', done);
  input.click();
}

// After the next frame has been drawn, however long a busy machine takes to
// draw it; a hidden page draws none, and goes on after a tenth of a second.
export function painted() {
  return new Promise((resolve) => {
    let done = false;
    const go = () => {
      if (done) return;
      done = true;
      document.removeEventListener('visibilitychange', hidden);
      resolve();
    };
    const hidden = () => { if (document.hidden) setTimeout(go, 100); };
    document.addEventListener('visibilitychange', hidden);
    requestAnimationFrame(() => setTimeout(go, 0));
    hidden();
  });
}
