// The profile photo from a file: a centred square, 160 × 160 px, as a JPEG
// data URL short enough for the profile (60,000 characters).
export const AVATAR_TYPES = ['image/jpeg', 'image/png', 'image/webp'];
export const AVATAR_MAX_BYTES = 15728640;
export const AVATAR_SIZE = 160;
export const AVATAR_MAX_CHARS = 60000;

export async function avatarFromFile(file) {
  if (!file || !AVATAR_TYPES.includes(file.type)) throw new Error('use uma foto JPG, PNG ou WebP');
  if (file.size > AVATAR_MAX_BYTES) throw new Error('foto pesada demais (máximo 15 MB)');
  const bitmap = await createImageBitmap(file);
  try {
    const side = Math.min(bitmap.width, bitmap.height);
    const c = document.createElement('canvas');
    c.width = AVATAR_SIZE;
    c.height = AVATAR_SIZE;
    const g = c.getContext('2d');
    g.imageSmoothingEnabled = true;
    g.imageSmoothingQuality = 'high';
    g.drawImage(bitmap, (bitmap.width - side) / 2, (bitmap.height - side) / 2, side, side, 0, 0, AVATAR_SIZE, AVATAR_SIZE);
    for (const q of [0.85, 0.7, 0.55]) {
      const url = c.toDataURL('image/jpeg', q);
      if (url.length <= AVATAR_MAX_CHARS) return url;
    }
  } finally {
    bitmap.close?.();
  }
  throw new Error('não deu para reduzir a foto');
}
