// Matching a skeleton's bones to the studio's joints, and the poses. No
// three.js here: names, directions and the pose's JSON form.

export const JOINTS = [
  ['hip', ['hip', 'Hips'], 'quadril'],
  ['spine', ['spine_02', 'Spine1', 'spine01'], 'cintura'],
  ['chest', ['spine_03', 'Spine2', 'spine02'], 'peito'],
  ['neck', ['neck', 'Neck', 'necktwist01'], 'pescoço'],
  ['head', ['head', 'Head'], 'cabeça'],
  ['upperarm_l', ['upperarm_l', 'LeftArm', 'l_upperarm'], 'ombro esquerdo'],
  ['lowerarm_l', ['lowerarm_l', 'LeftForeArm', 'l_forearm'], 'cotovelo esquerdo'],
  ['hand_l', ['hand_l', 'LeftHand', 'l_hand'], 'pulso esquerdo'],
  ['upperarm_r', ['upperarm_r', 'RightArm', 'r_upperarm'], 'ombro direito'],
  ['lowerarm_r', ['lowerarm_r', 'RightForeArm', 'r_forearm'], 'cotovelo direito'],
  ['hand_r', ['hand_r', 'RightHand', 'r_hand'], 'pulso direito'],
  ['upperleg_l', ['upperleg_l', 'LeftUpLeg', 'l_thigh'], 'quadril esquerdo'],
  ['lowerleg_l', ['lowerleg_l', 'LeftLeg', 'l_calf'], 'joelho esquerdo'],
  ['foot_l', ['foot_l', 'LeftFoot', 'l_foot'], 'tornozelo esquerdo'],
  ['upperleg_r', ['upperleg_r', 'RightUpLeg', 'r_thigh'], 'quadril direito'],
  ['lowerleg_r', ['lowerleg_r', 'RightLeg', 'r_calf'], 'joelho direito'],
  ['foot_r', ['foot_r', 'RightFoot', 'r_foot'], 'tornozelo direito'],
].map(([key, names, label]) => ({ key, names: names.map((n) => n.toLowerCase()), label }));
export const JOINT_LABEL = Object.fromEntries(JOINTS.map((j) => [j.key, j.label]));
export const REQUIRED = ['upperarm_l', 'lowerarm_l', 'hand_l', 'upperarm_r', 'lowerarm_r', 'hand_r', 'head'];
export const CHILD = { upperarm_l: 'lowerarm_l', lowerarm_l: 'hand_l', upperarm_r: 'lowerarm_r', lowerarm_r: 'hand_r',
  upperleg_l: 'lowerleg_l', lowerleg_l: 'foot_l', upperleg_r: 'lowerleg_r', lowerleg_r: 'foot_r' };

// The two forms a bone name is compared in: lower case without a leading
// "mixamorig" (digits and ":" allowed), and that without a trailing "_<digits>"
// (so "Hips_01" is "hips" while "spine_02" stays comparable as itself).
export function cleanNames(name) {
  const full = String(name).replace(/^mixamorig\d*:?/i, '').toLowerCase();
  const cut = full.replace(/_\d+$/, '');
  return full === cut ? [full] : [full, cut];
}

// names: the bones in the skeleton's order. Answers {joint: bone name}.
export function matchJoints(names) {
  const forms = names.map((n) => [n, cleanNames(n)]);
  const out = {};
  for (const j of JOINTS) {
    const hit = forms.find(([, fs]) => fs.some((f) => j.names.some((w) => f === w || f.endsWith('_' + w))));
    if (hit) out[j.key] = hit[0];
  }
  return out;
}

export const rigOk = (bones) => REQUIRED.every((k) => bones[k]);

const NATURAL = { upperarm: [0.17, -1, -0.02], lowerarm: [0.07, -1, 0.12] };
export const POSES = [
  { key: 'rest', label: 'Original do arquivo' },
  { key: 'natural', label: 'Em pé, braços soltos', L: NATURAL, R: NATURAL },
  { key: 'hips', label: 'Mãos na cintura', L: { upperarm: [0.75, -0.6, -0.3], lowerarm: [-0.55, -0.55, 0.45] },
    R: { upperarm: [0.75, -0.6, -0.3], lowerarm: [-0.55, -0.55, 0.45] } },
  { key: 'crossed', label: 'Braços cruzados', L: { upperarm: [0.25, -0.92, 0.3], lowerarm: [-0.95, 0.12, 0.3] },
    R: { upperarm: [0.25, -0.92, 0.38], lowerarm: [-0.95, 0.22, 0.3] } },
  { key: 'chin', label: 'Mão no queixo', L: { upperarm: [0.2, -0.9, 0.35], lowerarm: [-0.9, 0.1, 0.4] },
    R: { upperarm: [-0.15, -0.6, 0.8], lowerarm: [-0.45, 0.85, -0.25] }, turn: { head: -8 } },
  { key: 'wave', label: 'Acenando', L: NATURAL, R: { upperarm: [0.95, 0.2, 0.1], lowerarm: [0.15, 1, 0.15] } },
  { key: 'pockets', label: 'Mãos no bolso', L: { upperarm: [0.2, -1, -0.12], lowerarm: [0, -1, 0.25] },
    R: { upperarm: [0.2, -1, -0.12], lowerarm: [0, -1, 0.25] } },
  { key: 'profile', label: 'Olhando para o lado', L: NATURAL, R: NATURAL, turn: { chest: 15, neck: 20, head: 25 } },
  { key: 'sitting', label: 'Sentado (ponha um banco)',
    L: { upperarm: [0.16, -1, 0.12], lowerarm: [0.05, -0.35, 1], upperleg: [0.12, -0.08, 1], lowerleg: [0.03, -1, 0.06] },
    R: { upperarm: [0.16, -1, 0.12], lowerarm: [0.05, -0.35, 1], upperleg: [0.12, -0.08, 1], lowerleg: [0.03, -1, 0.06] } },
];
export const POSE = Object.fromEntries(POSES.map((p) => [p.key, p]));
export const CUSTOM_POSE_LABEL = 'Personalizada (à mão)';

// The turned bones of a hand-made pose: quaternions to 5 decimals, only those
// more than 1e-4 rad away from the file's rest rotation.
export function poseBones(bones) {
  const out = {};
  for (const { name, q, rest } of bones) {
    const d = Math.abs(q[0] * rest[0] + q[1] * rest[1] + q[2] * rest[2] + q[3] * rest[3]);
    const angle = 2 * Math.acos(Math.min(1, d));
    if (angle > 1e-4) out[name] = q.map((x) => Math.round(x * 1e5) / 1e5);
  }
  return out;
}
