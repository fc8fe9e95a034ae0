// Makes the light studio's built-in bust (a sculpted head, its colour,
// normal and occlusion maps) and its two credit texts into orlumen/public/models/.
//   node peers/orlumen-site/make-bust.mjs
import fs from 'node:fs';
import path from 'node:path';
import { fileURLToPath } from 'node:url';
import { MeshBuilder, meshDocument, glb, jpeg } from './meshes.mjs';

const here = path.dirname(fileURLToPath(import.meta.url));
const out = path.resolve(here, '../../orlumen/public/models');
fs.mkdirSync(out, { recursive: true });

const head = new MeshBuilder().head(64, 96);
fs.writeFileSync(path.join(out, 'bust.glb'), await glb(meshDocument(head, { color: [0.8, 0.62, 0.52, 1], name: 'Iara' })));
// UV: u runs round the head from the front (0 and 1), v from the top.
fs.writeFileSync(path.join(out, 'bust_color.jpg'), jpeg(['-size', '512x512', 'xc:#c99a80', '-seed', '3', '+noise', 'Gaussian',
  '-attenuate', '0.25', '-fill', '#3b2a22', '-draw', 'ellipse 36,225 22,6 0,360', '-draw', 'ellipse 476,225 22,6 0,360',
  '-fill', '#a8524c', '-draw', 'ellipse 0,336 24,8 0,360', '-draw', 'ellipse 512,336 24,8 0,360',
  '-fill', '#2a1d18', '-draw', 'rectangle 0,0 512,70', '-blur', '0x2']));
fs.writeFileSync(path.join(out, 'bust_normal.jpg'), jpeg(['-size', '256x256', 'xc:rgb(128,128,255)', '-seed', '5', '+noise', 'Gaussian',
  '-attenuate', '0.08', '-blur', '0x1']));
fs.writeFileSync(path.join(out, 'bust_ao.jpg'), jpeg(['-size', '256x256', 'xc:white', '-fill', '#9a9a9a', '-draw', 'ellipse 18,118 14,8 0,360',
  '-draw', 'ellipse 238,118 14,8 0,360', '-blur', '0x6']));
fs.writeFileSync(path.join(out, 'credits.txt'), 'Busto "Iara": cabeça esculpida pela equipe do Orlumen (Ombrevale), com mapas de cor, relevo e oclusão próprios. Uso livre dentro do Orlumen.\n');
fs.writeFileSync(path.join(out, 'credits-moveis.txt'), 'Móveis, objetos, cômodos e ambientes: biblioteca do Orlumen no site da Ombrevale; cada arquivo traz o crédito do autor no seu CREDITS.txt.\n');
console.log('bust written to', out);
