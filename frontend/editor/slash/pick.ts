// The system file picker through a hidden input. A cancel is the input's
// `cancel` event where the browser has one, else no file within 600 ms of
// the window getting its focus back.
export type PickFn = (accept: string) => Promise<File | null>;

export const PICK_CANCEL_MS = 600;

export const pickFile: PickFn = (accept) =>
  new Promise<File | null>((resolve) => {
    const input = document.createElement('input');
    input.type = 'file';
    if (accept) input.accept = accept;
    input.hidden = true;
    document.body.append(input);
    let done = false;
    let timer: ReturnType<typeof setTimeout> | null = null;
    const finish = (f: File | null) => {
      if (done) return;
      done = true;
      if (timer) clearTimeout(timer);
      window.removeEventListener('focus', onFocus);
      input.remove();
      resolve(f);
    };
    const onFocus = () => {
      timer = setTimeout(() => finish(input.files?.[0] ?? null), PICK_CANCEL_MS);
    };
    input.addEventListener('change', () => finish(input.files?.[0] ?? null));
    input.addEventListener('cancel', () => finish(null));
    window.addEventListener('focus', onFocus);
    input.click();
  });
