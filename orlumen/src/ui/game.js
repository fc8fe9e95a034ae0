// The game around the studio: the player's progress, the lock marks and
// refusals, the mission panel with "Conferir", the result and level-up
// dialogs, the header's level chip, the trail and the mission card.
import { Progress, MISSIONS, MISSION, evaluate, mergeUnlocks, itemName, levelTip, levelLeft, missingText, resultLine, starsText,
  cardNote, difficultyLabel, maxXp, TRAIL_STEP, trailOffset, units, currentMission, nextMission, missionSet } from '../levels.js';
import { toast, dialog, registerView, showView } from './frame.js';
import { esc } from '../util/format.js';

const $ = (id) => document.getElementById(id);
// Drawn icons: the fonts of a bare system may have no emoji.
const svg = (d) => `<svg viewBox="0 0 24 24" width="24" height="24" aria-hidden="true"><path fill="currentColor" d="${d}"/></svg>`;
const ICON = {
  done: svg('M9 16.2 4.8 12l-1.4 1.4L9 19 21 7l-1.4-1.4z'),
  open: svg('M13 2 4 14h7l-1 8 9-12h-7z'),
  feature: svg('M9 4 7.2 6H4a2 2 0 0 0-2 2v10a2 2 0 0 0 2 2h16a2 2 0 0 0 2-2V8a2 2 0 0 0-2-2h-3.2L15 4zm3 4.5a4.5 4.5 0 1 1 0 9 4.5 4.5 0 0 1 0-9z'),
  locked: svg('M7 10V7a5 5 0 0 1 10 0v3h1a1 1 0 0 1 1 1v9a1 1 0 0 1-1 1H6a1 1 0 0 1-1-1v-9a1 1 0 0 1 1-1zm2 0h6V7a3 3 0 0 0-6 0z'),
  trophy: svg('M7 3h10v2h3v3a4 4 0 0 1-4 4h-.3A5 5 0 0 1 13 14.9V18h3v3H8v-3h3v-3.1A5 5 0 0 1 8.3 12H8a4 4 0 0 1-4-4V5h3zm10 4v3a2 2 0 0 0 1-1.7V7zM7 7H6v1.3A2 2 0 0 0 7 10z'),
};

export class Game {
  constructor(page) {
    this.page = page;
    this.progress = new Progress();
    this.mission = null;
    // Level-ups are shown once the player's progress and points are in.
    this.ready = false;
    this.shownLevel = 1;
    this.onChange = () => {};   // the header's chip
    this.lastPanel = '';
  }

  // Start-up: the catalogue's unlocks, the lock checks the studio asks, the
  // marks kept in line with the progress, the mission panel and the trail.
  start() {
    const page = this.page;
    mergeUnlocks(this.progress.unlocks, page.remoteUnlock);
    page.locks = {
      check: (kind, id) => {
        const text = this.progress.lockText(kind, id);
        if (text) toast(text);
        return !text;
      },
      unlocked: (kind, id) => this.progress.unlocked(kind, id),
    };
    page.marks = (root) => this.applyMarks(root);
    page.game = this;
    page.listeners.push(() => this.drawPanel());
    const panel = $('st-mission');
    panel.addEventListener('click', (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.id === 'ms-check') this.check();
      else if (b.id === 'ms-close') this.leave();
    });
    this.progress.subscribe(() => this.onProgress());
    registerView('trail', (el) => this.drawTrail(el));
  }

  // The player's records from the data layer; `store` keeps new ones there.
  async load(api, admin) {
    this.ready = false;
    let missions = {};
    try { missions = await api.progress(); } catch { missions = {}; }
    this.progress.set({ missions: missions && typeof missions === 'object' ? missions : {}, admin: Boolean(admin),
      store: (id, stars, xp, ev) => api.saveProgress(id, stars, xp, ev) });
  }

  // From here on a rise of the level shows the level-up dialog.
  markLoaded() {
    this.ready = true;
    this.shownLevel = this.progress.level;
  }

  setPoints(points) {
    if (points !== this.progress.points) this.progress.set({ points });
  }

  onProgress() {
    const p = this.progress;
    this.applyMarks();
    this.drawPanel();
    this.onChange();
    if (!this.ready) return;
    if (p.level > this.shownLevel) {
      const from = this.shownLevel;
      this.shownLevel = p.level;
      this.levelUp(from, p.level);
    } else if (p.level < this.shownLevel) {
      this.shownLevel = p.level;
    }
  }

  async levelUp(from, to) {
    const names = [];
    for (let l = from + 1; l <= to; l++) for (const [kind, id] of this.progress.unlocksAt(l)) names.push(itemName(kind, id, this.page.tables));
    const html = `<p class="lv-big">Nível ${to} · ${esc(this.progress.info.title)}</p>`
      + (names.length ? `<p>Liberado agora:</p><ul class="lv-list">${names.map((n) => `<li>${esc(n)}</li>`).join('')}</ul>` : '');
    await dialog({ title: 'Subiu de nível', html, buttons: [{ label: 'Bora', value: true, primary: true }], className: 'lv-dialog' });
    this.onChange();
  }

  // ---- locks ------------------------------------------------------------------------------

  applyMarks(root = document) {
    const p = this.progress;
    for (const el of root.querySelectorAll('[data-lock]')) {
      const at = el.dataset.lock.indexOf(':');
      const kind = el.dataset.lock.slice(0, at), id = el.dataset.lock.slice(at + 1);
      const locked = kind === 'scheme' ? !p.schemeUnlocked(id) : !p.unlocked(kind, id);
      el.classList.toggle('locked', locked);
      if (el.tagName === 'OPTION') {
        if (el.dataset.label === undefined) el.dataset.label = el.textContent;
        const text = locked ? `${el.dataset.label} · Nv ${p.levelNeeded(kind, id)} 🔒` : el.dataset.label;
        if (el.textContent !== text) el.textContent = text;
      } else if (locked) {
        el.dataset.badge = kind === 'scheme' ? 'missão' : `Nv ${p.levelNeeded(kind, id)}`;
      } else {
        delete el.dataset.badge;
      }
    }
  }

  // ---- the mission in the studio ---------------------------------------------------------

  startMission(mission) {
    const page = this.page;
    const st = page.studio;
    this.mission = mission;
    page.mission = mission;
    st.fromJson(missionSet(st.toJson(), mission));
    page.afterSet();
    showView('studio');
    this.drawPanel();
    toast(`Missão: ${mission.title}. Monte a luz e clique em Conferir.`);
  }

  leave() {
    this.mission = null;
    this.page.mission = null;
    this.drawPanel();
  }

  drawPanel() {
    const el = $('st-mission');
    if (!el) return;
    const m = this.mission;
    let html = '';
    if (m && this.page.studio) {
      const r = evaluate(m, this.page.analysis());
      html = `<div class="ms-head"><b>${esc(m.title)}</b> <span class="ol-note">${esc(difficultyLabel(m.difficulty))}</span>
        <button type="button" class="ol-link ms-close" id="ms-close" title="Sair da missão">×</button></div>
        <ul class="ms-goals">${r.goals.map((g) => `<li class="${g.ok ? 'ok' : ''}"><span class="ms-mark">${g.ok ? '✓' : '○'}</span> ${esc(g.text)}${
          g.now !== undefined ? ` <small>${esc(g.now)}</small>` : ''}</li>`).join('')}</ul>
        <button type="button" class="ol-btn${r.pass ? ' primary ready' : ''}" id="ms-check">Conferir</button>`;
    }
    if (html === this.lastPanel) return;
    this.lastPanel = html;
    el.hidden = !html;
    el.innerHTML = html;
  }

  async check() {
    const m = this.mission;
    if (!m) return;
    const a = this.page.analysis();
    const r = evaluate(m, a);
    if (!r.pass) { toast(missingText(r.goals)); return; }
    const result = this.progress.record(m, r.stars, a.ev);
    const next = nextMission(m);
    const nextOpen = Boolean(next) && this.progress.isOpen(next);
    const html = `<p class="ms-done-title">${esc(m.title)}</p><p class="ms-stars">${starsText(r.stars)}</p>
      <p class="ms-result">${esc(resultLine(m, r.stars, result))}</p>`;
    const v = await dialog({ title: 'Missão concluída', html, className: 'ms-dialog', buttons: [
      { label: 'Ficar no estúdio', value: 'stay' },
      nextOpen ? { label: `Próxima: ${next.title}`, value: 'next', primary: true } : { label: 'Ver a trilha', value: 'trail', primary: true },
    ] });
    if (v === 'next') { this.startMission(next); return; }
    this.leave();
    if (v === 'trail') showView('trail');
  }

  // ---- the header's chip ------------------------------------------------------------------

  chipHtml() {
    const p = this.progress;
    const i = p.info;
    return `<button type="button" class="ol-level" id="ol-level" title="${esc(levelTip(i))}">Nv ${i.level}
      <span class="ol-level-bar"><i style="width:${Math.round(i.share * 100)}%"></i></span> ${p.xp} XP</button>`;
  }

  // ---- the trail -----------------------------------------------------------------------------

  drawTrail(el) {
    const p = this.progress;
    const info = p.info;
    const cur = this.mission || currentMission(p);
    const rec = (m) => p.missions[m.id];
    let index = 0;
    let unitsHtml = '';
    units().forEach((u, ui) => {
      const { chapter, missions } = u;
      const open = missions.some((m) => p.isOpen(m));
      const stars = missions.reduce((s, m) => s + (rec(m)?.stars || 0), 0);
      const max = 3 * missions.length;
      const complete = missions.every((m) => rec(m));
      const items = [...missions.map((m) => ({ m })), { trophy: true }];
      const done = (it) => (it.trophy ? complete : Boolean(rec(it.m)));
      const place = items.map((_, k) => ({ x: trailOffset(index + k), y: k * TRAIL_STEP + TRAIL_STEP / 2 }));
      const curves = items.slice(1).map((it, k) => {
        const a = place[k], b = place[k + 1], mid = (a.y + b.y) / 2;
        return `<path class="${done(items[k]) ? 'on' : ''}" d="M ${a.x} ${a.y} C ${a.x} ${mid}, ${b.x} ${mid}, ${b.x} ${b.y}"/>`;
      }).join('');
      const nodes = items.map((it, k) => {
        const style = `left: calc(50% + ${place[k].x}px); top: ${place[k].y}px`;
        if (it.trophy) {
          return `<button type="button" class="tr-trophy${complete ? ' done' : ''}" data-unit="${ui}" style="${style}"
            title="${complete ? 'Unidade completa' : 'Termine as missões da unidade'}">${ICON.trophy}</button>`;
        }
        const m = it.m, r = rec(m), isOpen = p.isOpen(m);
        const state = r ? 'done' : isOpen ? (m.needs ? 'feature' : 'open') : 'locked';
        const here = cur === m;
        const xpLine = r ? `${r.xp}/${maxXp(m)} XP` : `até ${maxXp(m)} XP`;
        return `<div class="tr-item" style="${style}">
          ${here ? `<span class="tr-bubble">${r ? 'Refazer' : 'Começar'}</span>` : ''}
          <button type="button" class="tr-node ${state}${here ? ' current' : ''}" data-mission="${esc(m.id)}">${ICON[state]}</button>
          <div class="tr-label"><b>${esc(m.title)}</b><span class="tr-stars">${starsText(r?.stars || 0)}</span>
          <small>${xpLine} · ${esc(difficultyLabel(m.difficulty))}</small></div></div>`;
      }).join('');
      index += items.length;
      unitsHtml += `<section class="tr-unit${open ? '' : ' locked'}" style="--band:${chapter.color}">
        <header class="tr-unit-head"><small>Unidade ${ui + 1}</small><h3>${esc(chapter.name)}</h3><p>${esc(chapter.text)}</p>
        <span class="tr-unit-stars">${stars}/${max} ★</span></header>
        <div class="tr-path" style="height:${items.length * TRAIL_STEP}px">
        <svg class="tr-curves" viewBox="-200 0 400 ${items.length * TRAIL_STEP}" preserveAspectRatio="xMidYMin meet" width="400" height="${items.length * TRAIL_STEP}">${curves}</svg>
        ${nodes}</div></section>`;
    });
    const allStars = MISSIONS.reduce((s, m) => s + (rec(m)?.stars || 0), 0);
    const doneCount = MISSIONS.filter((m) => rec(m)).length;
    const next = currentMission(p);
    const coming = info.level < 10 ? p.unlocksAt(info.level + 1).map(([k, id]) => itemName(k, id, this.page.tables)) : [];
    el.innerHTML = `<div class="tr-page"><div class="tr-main">
      <header class="ol-view-head"><h2>Trilha</h2><p class="tr-level">Nível ${info.level} · ${esc(info.title ?? '')}</p>
      <p class="ol-note">Do básico ao mestre, uma missão por vez. O jogo confere o set sozinho e dá de 1 a 3 estrelas.</p></header>
      ${unitsHtml}</div>
      <aside class="tr-side">
        <div class="tr-card"><div class="tr-ring" style="--share:${info.share}"><b>${info.level}</b></div>
          <p><b>${esc(info.title ?? '')}</b></p><p>${p.xp} XP</p><p class="ol-note">${esc(levelLeft(info))}</p>
          <p>${allStars}/66 ★ · ${doneCount}/22 missões</p></div>
        ${next ? `<div class="tr-card"><small>Próxima missão</small><p><b>${esc(next.title)}</b></p><p class="ol-note">${esc(next.brief)}</p>
          <button type="button" class="ol-btn primary" data-start="${esc(next.id)}">Começar</button></div>` : ''}
        ${info.level < 10 ? `<div class="tr-card"><small>No nível ${info.level + 1} você libera</small>
          <ul>${coming.map((n) => `<li>${esc(n)}</li>`).join('')}</ul></div>` : ''}
        <p class="ol-note">XP vem das estrelas da trilha e dos pontos dos desafios da semana.</p>
      </aside></div>`;
    el.onclick = (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.dataset.mission) this.nodeClicked(MISSION[b.dataset.mission]);
      else if (b.dataset.unit !== undefined) this.trophyClicked(Number(b.dataset.unit));
      else if (b.dataset.start) this.startMission(MISSION[b.dataset.start]);
    };
    el.querySelector('.tr-node.current')?.scrollIntoView({ block: 'center' });
  }

  nodeClicked(m) {
    if (!m) return;
    if (!this.progress.isOpen(m)) {
      toast(m.needs ? 'Complete a missão anterior (e chegue no nível que libera a câmera animada).' : 'Complete a missão anterior para abrir esta.');
      return;
    }
    this.card(m);
  }

  trophyClicked(ui) {
    const u = units()[ui];
    if (!u) return;
    const name = `Unidade ${ui + 1}`;
    const rec = (m) => this.progress.missions[m.id];
    const max = 3 * u.missions.length;
    if (u.missions.every((m) => rec(m))) {
      const s = u.missions.reduce((t, m) => t + rec(m).stars, 0);
      toast(`${name} completa: ${s} de ${max} estrelas.${s < max ? ' Refaça as missões para pegar as 3 estrelas.' : ' Perfeito!'}`);
    } else {
      toast(`Termine as ${u.missions.length} missões de ${name} para ganhar o troféu.`);
    }
  }

  async card(m) {
    const r = this.progress.missions[m.id];
    const html = `<p class="ol-note">${esc(difficultyLabel(m.difficulty))} <span class="ms-stars">${starsText(r?.stars || 0)}</span></p>
      <h4 class="mc-title">${esc(m.title)}</h4><p>${esc(m.brief)}</p>
      <h5>Objetivos</h5><ul class="mc-goals">${m.goals.map((g) => `<li>${esc(g.text)}</li>`).join('')}</ul>
      <p class="ol-note">${esc(cardNote(m))}</p>`;
    const v = await dialog({ title: m.title, html, className: 'mc-dialog', buttons: [
      { label: 'Fechar', value: null },
      { label: r ? 'Jogar de novo' : 'Começar no estúdio', value: 'start', primary: true },
    ] });
    if (v === 'start') this.startMission(m);
  }
}

