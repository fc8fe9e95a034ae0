// The community side: the header's player area, the current challenge,
// sending photos and videos, and the views "Desafios", "Votação", "Ranking",
// "Perfil" and "Admin". What players, admins and the catalogue wrote goes in
// as text (esc); images from others only as image data URLs or signed links.
import { registerView, showView, currentView, toast, errorText, form, confirmBox, dialog } from './frame.js';
import { esc, count, initials, timeLeft, shortDate } from '../util/format.js';
import * as C from '../community.js';
import { levelOf } from '../levels.js';
import { isOpen, EXTRA_RULES } from '../data/weekly.js';
import { POINTS, onTheMark } from '../data/points.js';
import { exposureError } from '../exposure.js';
import { avatarFromFile } from './avatar.js';
import { chooseFile } from './save.js';

const $ = (id) => document.getElementById(id);

export function badge(avatar, name, cls = '') {
  const src = C.safeImage(avatar);
  return src ? `<img class="ol-badge ${cls}" src="${esc(src)}" alt="">` : `<span class="ol-badge ${cls}">${esc(initials(name))}</span>`;
}
const tag = (t) => `<span class="ol-tag">${esc(t)}</span>`;
const picture = (image) => {
  const src = C.safeImage(image);
  return src ? `<img src="${esc(src)}" alt="">` : '<span class="ol-noimg"></span>';
};

// Local date and time for a datetime-local field.
const localInput = (d) => {
  const p = (n) => String(n).padStart(2, '0');
  return `${d.getFullYear()}-${p(d.getMonth() + 1)}-${p(d.getDate())}T${p(d.getHours())}:${p(d.getMinutes())}`;
};

export class Community {
  constructor({ app, page, game }) {
    this.app = app;
    this.page = page;
    this.game = game;
    this.api = app.api;
    this.me = null;
    this.open = [];
    this.current = null;
    this.voteChallenge = null;
    this.admin = false;
    this.headerSeq = 0;
  }

  get server() { return this.api.kind === 'server'; }
  get v3() { return this.server && Boolean(this.api.hasV3); }

  // Connected data layer: the header, the open challenges, the admin flag,
  // the progress, and the views.
  async start() {
    const api = this.api;
    document.body.dataset.mode = api.kind;
    registerView('challenges', (el) => this.drawChallenges(el));
    registerView('vote', (el) => this.drawVote(el));
    registerView('ranking', (el) => this.drawRanking(el));
    registerView('profile', (el, id) => this.drawProfile(el, id));
    registerView('admin', (el) => this.drawAdmin(el));
    $('me').addEventListener('click', (e) => this.headerClick(e));
    this.game.onChange = () => {
      const chip = $('ol-level');
      if (chip) chip.outerHTML = this.game.chipHtml();
    };
    $('st-send')?.addEventListener('click', () => this.sendPhoto());
    // The reads do not wait for one another.
    const [me, open, admin] = await Promise.allSettled([api.me(), api.openChallenges(), api.isAdmin()]);
    this.me = me.status === 'fulfilled' ? me.value : null;
    if (open.status === 'fulfilled') this.setOpen(open.value); else toast(errorText(open.reason));
    this.admin = admin.status === 'fulfilled' && admin.value === true;
    this.app.admin = this.admin;
    document.querySelector('.ol-tab[data-view="admin"]').hidden = !this.admin;
    await Promise.all([this.game.load(api, this.admin), this.drawHeader()]);
    this.game.markLoaded();
  }

  setOpen(open) {
    this.open = Array.isArray(open) ? open : [];
    this.app.open = this.open;
    this.current = C.pickCurrent(this.open, this.current?.id);
    this.drawShootBar();
  }

  drawShootBar() {
    const el = $('st-challenge');
    if (!el) return;
    const line = C.challengeLine(this.current);
    el.textContent = line.text;
    el.title = line.tip;
  }

  // ---- the header --------------------------------------------------------------------------

  async drawHeader() {
    const seq = ++this.headerSeq;
    const api = this.api;
    let me = null;
    try { me = await api.me(); } catch { me = null; }
    let html = this.server
      ? '<span class="ol-mode" title="Conectado ao servidor Ombrevale com a sua conta do Varnotto">Ombrevale</span>'
      : '<span class="ol-mode" title="Sem servidor: os dados ficam neste computador">local</span>';
    if (!me || me.name === null || me.name === undefined) {
      html += '<button type="button" class="ol-btn primary" id="me-create">Criar perfil</button>';
    } else {
      let rows = [];
      try { rows = await api.leaderboard(); } catch { rows = []; }
      const { row, rank } = C.rankOf(rows, me.id);
      const points = row ? row.points : 0;
      if (seq === this.headerSeq) this.game.setPoints(points);
      html += this.game.chipHtml()
        + `<button type="button" class="ol-player" id="me-player" title="Seu perfil">${badge(me.avatar, me.name)}
          <span class="ol-player-name">${esc(me.name)}</span> <small>${points} pts${rank ? ` · #${rank}` : ''}</small></button>`;
    }
    if (!this.server) {
      html += '<button type="button" class="ol-btn ghost" id="me-switch" title="Modo local: várias pessoas jogando no mesmo computador">Trocar de jogador</button>';
    }
    if (seq !== this.headerSeq) return;
    this.me = me;
    this.app.me = me;
    $('me').innerHTML = html;
  }

  async headerClick(e) {
    const b = e.target.closest('button');
    if (!b) return;
    if (b.id === 'ol-level') showView('trail');
    else if (b.id === 'me-player' && this.me) this.openProfile(this.me.id);
    else if (b.id === 'me-create') {
      await this.editProfile();
      showView(currentView());
    } else if (b.id === 'me-switch') this.switchPlayer();
  }

  async switchPlayer() {
    const v = await form({ title: 'Trocar de jogador', ok: 'Trocar',
      body: '<label>Nome do jogador <input name="name" maxlength="40" autocomplete="off"></label>' });
    if (!v) return;
    try {
      await this.api.switchPlayer(v.name);
    } catch (e) {
      toast(errorText(e));
      return;
    }
    await this.game.load(this.api, this.admin);
    await this.drawHeader();
    this.game.markLoaded();
    showView(currentView());
  }

  openProfile(id) { showView('profile', id); }

  // Actions that write for the player need a profile: the editor opens
  // first, and cancelling it cancels the action.
  async requireProfile() {
    if (this.me && this.me.name) return true;
    try { this.me = await this.api.me(); } catch { /* none */ }
    if (this.me && this.me.name) return true;
    return this.editProfile();
  }

  // ---- sending ----------------------------------------------------------------------------------

  async sendPhoto() {
    const photo = this.page.lastPhoto;
    if (!photo) { toast('Clique em Fotografar antes.'); return; }
    if (!(await this.requireProfile())) return;
    let open;
    try { open = await this.api.openChallenges(); } catch (e) { toast(errorText(e)); return; }
    this.setOpen(open);
    const photos = open.filter((c) => !C.isVideoChallenge(c));
    if (!photos.length) {
      toast(open.length ? 'Os desafios abertos pedem vídeo: grave pela linha do tempo da câmera.' : 'Nenhum desafio aberto agora.');
      return;
    }
    const chosen = photos.find((c) => c.id === this.current?.id) || photos[0];
    const pending = form({ title: 'Enviar ao desafio', ok: 'Enviar', body: `
      <label>Desafio <select name="challenge" id="sd-challenge">${photos.map((c) =>
    `<option value="${esc(c.id)}"${c === chosen ? ' selected' : ''}>${esc(C.optionLabel(c))}</option>`).join('')}</select></label>
      <label>Título da foto <input name="title" id="sd-title" maxlength="60" value="${esc(C.cut(chosen.title, 60))}"></label>
      <p class="ol-note">Enviar de novo no mesmo desafio substitui a foto (os votos continuam).</p>` });
    // The title follows the chosen challenge until the player writes one.
    let suggested = C.cut(chosen.title, 60);
    $('sd-challenge').addEventListener('change', (e) => {
      const c = photos.find((x) => x.id === e.target.value);
      const t = $('sd-title');
      if (c && t.value === suggested) { suggested = C.cut(c.title, 60); t.value = suggested; }
    });
    const v = await pending;
    if (!v) return;
    const c = photos.find((x) => x.id === v.challenge) || chosen;
    const st = this.page.studio;
    const set = st.toJson();
    const failures = C.ruleFailures(c.rules, set);
    if (failures.length) { toast(C.rulesMessage(failures)); return; }
    const r = st.meter();
    const ev = C.roundEv(exposureError(r.total, st.cam.iso, st.cam.fNumber));
    try {
      await this.api.submit({ challenge: c.id, title: C.entryTitle(v.title, c), image: photo.copy, set,
        lights: C.lightsOn(set.fixtures).length, ev });
    } catch (e) {
      toast(errorText(e));
      return;
    }
    this.current = c;
    this.drawShootBar();
    toast(C.sentText(ev));
    this.drawHeader();
  }

  // The open challenges that ask for a video (server mode with videos only).
  async videoChallenges() {
    if (!this.server || !this.api.hasModels) return [];
    try { return (await this.api.openChallenges()).filter(C.isVideoChallenge); } catch { return []; }
  }

  // Sends a recorded video; false when the player gave up creating a profile.
  async sendVideo(challenge, blob, thumb) {
    if (!(await this.requireProfile())) return false;
    const path = await this.api.uploadFile('videos', `${challenge.id}-${Date.now().toString(36)}.mp4`, blob, 'video/mp4');
    const set = this.page.studio.toJson();
    await this.api.submit({ challenge: challenge.id, title: C.cut(challenge.title, 60), image: thumb, set,
      lights: C.lightsOn(set.fixtures).length, ev: null, video: path });
    this.drawHeader();
    return true;
  }

  applyEntrySet(entry, name) {
    try {
      this.page.applySet(entry.set);
    } catch (e) {
      toast('Não deu para abrir: ' + errorText(e));
      return;
    }
    showView('studio');
    toast(`Set de ${name} aberto no estúdio.`);
  }

  // ---- "Desafios" -------------------------------------------------------------------------------

  async drawChallenges(el) {
    const api = this.api;
    const open = await api.openChallenges();
    this.setOpen(open);
    let mine = [];
    if (this.me && this.me.name && this.me.id) mine = await api.entries({ player: this.me.id, images: false });
    const cards = open.map((c) => {
      const sent = mine.find((e) => e.challenge === c.id);
      const tips = (c.tips || []).filter(Boolean);
      return `<article class="ch-card${this.current && c.id === this.current.id ? ' current' : ''}">
        <div class="ch-top"><span class="ch-kind">${esc(C.kindLabel(c.kind))}</span> <span class="ol-note">${esc(timeLeft(c.ends))}</span></div>
        <h3>${esc(c.title)}</h3><p>${esc(c.brief)}</p>
        ${c.rules && typeof c.rules.label === 'string' && c.rules.label ? `<p class="ch-rule">Regra: ${esc(c.rules.label)}</p>` : ''}
        ${(c.tags || []).length ? `<div class="ol-wrap">${c.tags.map(tag).join('')}</div>` : ''}
        ${c.bonus ? `<p class="ch-bonus">+${esc(c.bonus)} pts de bônus</p>` : ''}
        ${c.prize ? `<p class="ch-prize">Prêmio: ${esc(c.prize)}</p>` : ''}
        ${C.isVideoChallenge(c) ? '<p class="ch-video">▶ vídeo</p>' : ''}
        ${tips.length ? `<details><summary>Dicas</summary><ul>${tips.map((t) => `<li>${esc(t)}</li>`).join('')}</ul></details>` : ''}
        <p class="ch-status">${sent ? `Você enviou "${esc(sent.title)}" · ${esc(count(sent.votes || 0, 'voto'))}` : 'Você ainda não participou.'}</p>
        <div class="ol-row"><button type="button" class="ol-btn primary" data-join="${esc(c.id)}">${sent ? 'Refazer no estúdio' : 'Participar'}</button>
        <button type="button" class="ol-btn" data-see="${esc(c.id)}">Ver e votar</button></div></article>`;
    }).join('');
    el.innerHTML = `<header class="ol-view-head"><h2>Desafios</h2><p class="ol-sub">O que fotografar agora</p>
      <p class="ol-note">Escolha um desafio, monte a luz no estúdio e envie. Cada um vale pontos; os extras e os relâmpagos valem bônus.</p></header>
      <div class="ch-grid">${cards || '<p class="ol-empty">Nenhum desafio aberto agora.</p>'}</div>
      <article class="ch-card ch-points"><h3>Como pontuar</h3><ul class="ch-score">
        <li><b>${POINTS.participate}</b> participar</li><li><b>+bônus</b> dos extras</li><li><b>${POINTS.exact}</b> exposição na mosca</li>
        <li><b>${POINTS.vote}</b> cada voto recebido</li><li><b>${POINTS.podium.join(' / ')}</b> pódio do desafio</li>
        <li><b>prêmios</b> da organização</li></ul>
        <p class="ol-note">Cada pessoa tem 3 votos por desafio e não vota na própria foto. O pódio sai quando o desafio termina.</p></article>`;
    el.onclick = (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.dataset.join) {
        this.current = this.open.find((c) => c.id === b.dataset.join) || this.current;
        this.drawShootBar();
        showView('studio');
      } else if (b.dataset.see) {
        this.voteChallenge = b.dataset.see;
        showView('vote');
      }
    };
  }

  // ---- "Votação" --------------------------------------------------------------------------------

  async drawVote(el) {
    const api = this.api;
    const open = await api.openChallenges();
    this.setOpen(open);
    const head = `<header class="ol-view-head"><h2>Votação</h2><p class="ol-sub">Qual foto tem a melhor luz?</p>
      <p class="ol-note">3 votos por desafio, nunca na própria foto. Abra o set de qualquer foto para ver como foi iluminada.</p></header>`;
    const c = open.find((x) => x.id === this.voteChallenge) || (this.current && open.find((x) => x.id === this.current.id)) || open[0];
    if (!c) { el.innerHTML = head + '<p class="ol-empty">Nenhum desafio aberto.</p>'; return; }
    this.voteChallenge = c.id;
    const me = this.me && this.me.name ? this.me : null;
    const [entries, votes, avatars] = await Promise.all([
      api.entries({ challenge: c.id }),
      me ? api.myVotes(c.id) : Promise.resolve([]),
      api.avatars().catch(() => ({})),
    ]);
    const voted = new Set(votes.map(String));
    const modButtons = (e) => (this.admin && this.server
      ? `<button type="button" class="ol-btn ghost" data-edit="${esc(e.id)}" title="Admin: mudar o título">Editar</button>
        <button type="button" class="ol-btn ghost" data-del="${esc(e.id)}" title="Admin: apagar o envio">Apagar</button>` : '');
    const tiles = entries.map((e) => {
      const own = me && e.player === me.id;
      const vote = own ? '<button type="button" class="ol-btn" disabled>Sua foto</button>'
        : voted.has(String(e.id)) ? `<button type="button" class="ol-btn on" data-unvote="${esc(e.id)}">Votado</button>`
          : `<button type="button" class="ol-btn primary" data-vote="${esc(e.id)}">Votar</button>`;
      return `<figure class="vt-tile" data-entry="${esc(e.id)}">
        <div class="vt-img${e.video ? ' video' : ''}"${e.video ? ` data-play="${esc(e.id)}" title="Tocar o vídeo"` : ''}>${picture(e.image)}${
  e.video ? '<span class="vt-play">▶</span>' : ''}</div>
        <figcaption><b class="vt-title">${esc(e.title)}</b>
        <button type="button" class="ol-link vt-author" data-profile="${esc(e.player)}">${badge(avatars[e.player], e.author)} ${esc(e.author)}</button>
        <span class="vt-meta">${esc(count(e.lights || 0, 'luz'))} · ${esc(count(e.votes || 0, 'voto'))}${onTheMark(e.ev) ? ' · na mosca' : ''}</span>
        <div class="ol-row">${vote}<button type="button" class="ol-btn" data-set="${esc(e.id)}">Abrir o set</button>${modButtons(e)}</div>
        </figcaption></figure>`;
    }).join('');
    el.innerHTML = head + `<div class="ol-wrap vt-chips">${open.map((x) =>
      `<button type="button" class="ol-chip${x.id === c.id ? ' on' : ''}" data-chip="${esc(x.id)}">${esc(C.optionLabel({ ...x, bonus: 0 }))}</button>`).join('')}</div>
      <div class="vt-card"><h3>${esc(c.title)}</h3><p>${esc(count(entries.length, 'foto'))} · você usou ${votes.length} de 3 votos · ${esc(timeLeft(c.ends))}. "Abrir o set" leva a luz da foto para o seu estúdio.</p>
      ${entries.length ? '' : '<p class="ol-empty">Ninguém enviou ainda. Seja a primeira foto!</p>'}</div>
      <div class="vt-grid">${tiles}</div>`;
    const find = (id) => entries.find((e) => String(e.id) === id);
    el.onclick = async (ev) => {
      const b = ev.target.closest('button, [data-play]');
      if (!b) return;
      const d = b.dataset;
      if (d.chip) { this.voteChallenge = d.chip; showView('vote'); return; }
      if (d.profile) { this.openProfile(d.profile); return; }
      if (d.play) { this.playVideo(find(d.play)); return; }
      if (d.set) { const e = find(d.set); if (e) this.applyEntrySet(e, e.author); return; }
      if (d.vote || d.unvote) {
        if (d.vote && !(await this.requireProfile())) return;
        try {
          if (d.vote) await api.vote(find(d.vote).id);
          else await api.unvote(find(d.unvote).id);
        } catch (e) {
          toast(errorText(e));
          return;
        }
        showView('vote');
        this.drawHeader();
        return;
      }
      if (d.edit) { if (await this.editEntry(find(d.edit))) showView(currentView()); return; }
      if (d.del) { if (await this.deleteEntry(find(d.del))) { showView(currentView()); this.drawHeader(); } }
    };
  }

  async playVideo(e) {
    if (!e || !e.video) return;
    let url;
    try { url = await this.api.fileUrl(e.video); } catch (err) { toast(errorText(err)); return; }
    await dialog({ title: e.title, className: 'vt-player',
      html: `<video class="ol-video" controls autoplay loop playsinline src="${esc(url)}"></video><p class="ol-note">${esc(e.author)}</p>`,
      buttons: [{ label: 'Fechar', value: true }] });
  }

  async editEntry(e) {
    if (!e) return false;
    const v = await form({ title: 'Editar envio', ok: 'Salvar',
      body: `<label>Título <input name="title" maxlength="60" required value="${esc(e.title)}"></label><p class="ol-note">De ${esc(e.author)}.</p>`,
      validate: (x) => (String(x.title).trim() ? null : 'escreva um título') });
    if (!v) return false;
    try { await this.api.updateEntry(e.id, C.cut(String(v.title).trim(), 60)); } catch (err) { toast(errorText(err)); return false; }
    toast('Envio editado.');
    return true;
  }

  async deleteEntry(e) {
    if (!e) return false;
    const ok = await confirmBox('Apagar envio?',
      `"${e.title}" de ${e.author} sai da votação, com os votos, e os pontos dele saem do ranking. Não dá para desfazer.`, 'Apagar');
    if (!ok) return false;
    try { await this.api.deleteEntry(e); } catch (err) { toast(errorText(err)); return false; }
    toast('Envio apagado.');
    return true;
  }

  // ---- "Ranking" ----------------------------------------------------------------------------------

  async drawRanking(el) {
    const api = this.api;
    const [rows, awards] = await Promise.all([api.leaderboard(), api.awards()]);
    const names = new Map(rows.map((r) => [r.id, r.name]));
    const me = this.me && this.me.name ? this.me.id : null;
    const hide = this.admin && this.v3;
    const table = (key) => {
      const list = C.boardRows(rows, key);
      if (!list.length) return '<p class="ol-empty">Ninguém pontuou ainda.</p>';
      return `<table class="rk-table"><thead><tr><th>#</th><th>Nome</th><th>Nível</th><th>Pontos</th><th>Fotos</th><th>Votos</th>${hide ? '<th></th>' : ''}</tr></thead>
        <tbody>${list.map((r, i) => `<tr class="${r.id === me ? 'mine' : ''}"><td>${i + 1}</td>
          <td><button type="button" class="ol-link" data-profile="${esc(r.id)}">${badge(r.avatar, r.name)} ${esc(r.name)}</button>
          ${(r.roles || []).length ? `<small>${esc(r.roles.slice(0, 2).join(' · '))}</small>` : ''}</td>
          <td>Nv ${levelOf((r.points || 0) + (r.mission_xp || 0)).level}</td><td>${esc(r[key])}</td><td>${esc(r.entries)}</td><td>${esc(r.votes)}</td>
          ${hide ? `<td><button type="button" class="ol-btn ghost" data-hide="${esc(r.id)}" title="Admin: tirar do ranking">Tirar</button></td>` : ''}</tr>`).join('')}</tbody></table>`;
    };
    const prizes = awards.slice(0, 12).map((a) => `<li><b>${esc(C.signedPoints(a.points))}</b> ${esc(names.get(a.user) || 'jogador')}: ${esc(a.reason)}
      ${a.prize ? tag(a.prize) : ''} <small>${esc(shortDate(a.created))}</small></li>`).join('');
    const none = this.server ? 'Os prêmios dados pela organização aparecem aqui.' : 'No modo local não há prêmios (eles vêm do servidor Ombrevale).';
    el.innerHTML = `<header class="ol-view-head"><h2>Ranking</h2><p class="ol-sub">Quem manda na luz</p>
      <p class="ol-note">Pontos dos desafios abertos e de todos os tempos, com os prêmios da organização.</p></header>
      <div class="rk-grid"><section class="rk-week"><h3>Desafios abertos (semana)</h3>${table('week')}</section>
      <section class="rk-all"><h3>Geral</h3>${table('points')}</section></div>
      <section class="rk-prizes"><h3>Prêmios e bônus</h3>${prizes ? `<ul>${prizes}</ul>` : `<p class="ol-empty">${none}</p>`}</section>`;
    el.onclick = async (e) => {
      const b = e.target.closest('button');
      if (!b) return;
      if (b.dataset.profile) this.openProfile(b.dataset.profile);
      else if (b.dataset.hide) {
        if (await this.setHidden(b.dataset.hide, names.get(b.dataset.hide) || 'jogador', true)) showView('ranking');
      }
    };
  }

  // Takes a player off the ranking (asking why) or puts them back.
  async setHidden(id, name, hide) {
    let reason = null;
    if (hide) {
      const v = await form({ title: 'Tirar do ranking?', ok: 'Tirar', body: `<p class="ol-note">${esc(name)} some do ranking (os envios continuam na votação). Dá para voltar depois na aba Admin.</p>
        <label>Motivo (só os admins veem) <input name="reason" maxlength="200"></label>` });
      if (!v) return false;
      reason = C.cut(String(v.reason).trim(), 200);
    }
    try { await this.api.setHidden(id, hide, reason); } catch (e) { toast(errorText(e)); return false; }
    toast(hide ? `${name} fora do ranking.` : `${name} de volta ao ranking.`);
    this.drawHeader();
    return true;
  }

  // ---- "Perfil" -----------------------------------------------------------------------------------

  async drawProfile(el, id) {
    const api = this.api;
    try { this.me = await api.me(); } catch { /* the one we had */ }
    const me = this.me;
    const pid = id || (me && me.id) || null;
    if (!pid) {
      el.innerHTML = `<article class="pf-card"><h3>Seu perfil</h3>
        <p>Crie o perfil para aparecer no ranking, mostrar suas fotos em destaque, funções e dicas.</p>
        <button type="button" class="ol-btn primary" id="pf-create">Criar perfil</button></article>`;
      $('pf-create').onclick = async () => { if (await this.editProfile()) showView('profile'); };
      return;
    }
    const own = Boolean(me && me.id === pid);
    const [profile, entries, rows, awards, challenges] = await Promise.all([
      api.profile(pid), api.entries({ player: pid }), api.leaderboard(), api.awards(pid), api.challenges()]);
    let progress = {};
    try { progress = (await api.progress(pid)) || {}; } catch { progress = {}; }
    let hidden = [];
    if (this.admin && this.v3 && !own) hidden = await api.hidden().catch(() => []);
    const name = (profile && profile.name) || (entries[0] && entries[0].author) || 'jogador';
    const { row, rank } = C.rankOf(rows, pid);
    const records = Object.values(progress).filter((r) => r && typeof r === 'object');
    const missionXp = records.reduce((s, r) => s + (r.xp || 0), 0);
    const stars = records.reduce((s, r) => s + (r.stars || 0), 0);
    const points = row ? row.points : 0;
    const level = levelOf(points + missionXp);
    const chal = new Map(challenges.map((c) => [c.id, c]));
    const chTitle = (e) => chal.get(e.challenge)?.title || e.challenge;
    const roles = (profile && profile.roles) || [];
    const isHidden = hidden.some((h) => h.user === pid);
    const adminOther = this.admin && this.v3 && !own;
    const best = entries.find((e) => profile && profile.highlight !== null && profile.highlight !== undefined && String(e.id) === String(profile.highlight))
      || [...entries].sort((a, b) => (b.votes || 0) - (a.votes || 0))[0];
    const first = String(name).trim().split(/\s+/)[0] || name;
    const tipLines = String(profile?.tips || '').split('\n').map((t) => t.trim()).filter(Boolean);
    const stat = (v, label) => `<div class="pf-stat"><b>${esc(v)}</b><small>${esc(label)}</small></div>`;
    const mod = (e) => (this.admin && this.server
      ? `<button type="button" class="ol-btn ghost" data-edit="${esc(e.id)}" title="Admin: mudar o título">Editar</button>
        <button type="button" class="ol-btn ghost" data-del="${esc(e.id)}" title="Admin: apagar o envio">Apagar</button>` : '');
    el.innerHTML = `<div class="pf-page">
      <article class="pf-card pf-head">${badge(profile?.avatar, name, 'big')}
        <div><small>${esc(level.title ?? '')}</small><h2>${esc(name)}</h2>
        <div class="ol-wrap">${roles.length ? roles.map(tag).join('') : own ? '<span class="ol-note">Diga quais funções você exerce</span>' : ''}</div></div>
        <div class="pf-stats">${stat(rank ? `#${rank}` : '—', 'no ranking')}${stat(points, 'pontos')}${stat(level.level, 'nível')}${stat(`${stars}★`, 'trilha')}
          ${stat(entries.length, 'fotos')}${stat(row ? row.votes : 0, 'votos')}${stat(row ? row.podiums : 0, 'pódios')}</div>
        <div class="ol-row">${own ? '<button type="button" class="ol-btn" id="pf-edit">Editar perfil</button>' : ''}
          ${adminOther ? `<button type="button" class="ol-btn ghost" id="pf-hide">${isHidden ? 'Voltar ao ranking' : 'Tirar do ranking'}</button>` : ''}
          ${adminOther && profile && profile.avatar ? '<button type="button" class="ol-btn ghost" id="pf-noavatar">Tirar a foto</button>' : ''}</div></article>
      <article class="pf-card"><h3>Destaque</h3>${best ? `<div class="pf-best">${picture(best.image)}
        <p>${esc(best.title)} · ${esc(chTitle(best))} · ${esc(count(best.votes || 0, 'voto'))}</p>
        <button type="button" class="ol-btn" data-set="${esc(best.id)}">Abrir o set</button></div>` : '<p class="ol-empty">Ainda sem fotos.</p>'}</article>
      <article class="pf-card"><h3>Biografia</h3><p class="pf-bio">${profile && profile.bio ? esc(profile.bio)
    : own ? 'Conte quem você é e com o que trabalha.' : 'Sem biografia ainda.'}</p></article>
      <article class="pf-card"><h3>Dicas de ${esc(first)}</h3>${tipLines.length ? `<ul>${tipLines.map((t) => `<li>${esc(t)}</li>`).join('')}</ul>`
    : `<p class="ol-empty">${own ? 'Compartilhe o que você aprendeu no set.' : 'Sem dicas ainda.'}</p>`}</article>
      <article class="pf-card"><h3>Conquistas</h3><div class="pf-badges">${C.achievements(entries, row).map((a) =>
    `<span class="pf-ach${a.on ? '' : ' off'}" title="${esc(a.hint)}">${esc(a.name)}</span>`).join('')}</div></article>
      ${awards.length ? `<article class="pf-card"><h3>Prêmios</h3><ul>${awards.map((a) => `<li><b>${esc(C.signedPoints(a.points))}</b> ${esc(a.reason)}
        ${a.prize ? tag(a.prize) : ''} <small>${esc(shortDate(a.created))}</small></li>`).join('')}</ul></article>` : ''}
      <article class="pf-card"><h3>Fotos (${entries.length})</h3><div class="vt-grid">${entries.map((e) => `<figure class="vt-tile">
        <div class="vt-img">${picture(e.image)}</div><figcaption><b>${esc(e.title)}</b>
        <span class="vt-meta">${esc(chTitle(e))} · ${esc(count(e.votes || 0, 'voto'))}${isOpen(chal.get(e.challenge)) ? ' · aberto' : ''}</span>
        <div class="ol-row"><button type="button" class="ol-btn" data-set="${esc(e.id)}">Abrir o set</button>${mod(e)}</div></figcaption></figure>`).join('')}</div></article>
      </div>`;
    const find = (x) => entries.find((e) => String(e.id) === x);
    el.onclick = async (ev) => {
      const b = ev.target.closest('button');
      if (!b) return;
      if (b.id === 'pf-edit') { if (await this.editProfile()) showView('profile', pid); return; }
      if (b.id === 'pf-hide') { if (await this.setHidden(pid, name, !isHidden)) showView('profile', pid); return; }
      if (b.id === 'pf-noavatar') {
        try { await api.clearAvatar(pid); } catch (e) { toast(errorText(e)); return; }
        toast('Foto de perfil removida.');
        showView('profile', pid);
        return;
      }
      if (b.dataset.set) { const e = find(b.dataset.set); if (e) this.applyEntrySet(e, name); return; }
      if (b.dataset.edit) { if (await this.editEntry(find(b.dataset.edit))) showView('profile', pid); return; }
      if (b.dataset.del) { if (await this.deleteEntry(find(b.dataset.del))) { showView('profile', pid); this.drawHeader(); } }
    };
  }

  // The profile editor; true when the profile was saved.
  async editProfile() {
    const api = this.api;
    let me = null;
    try { me = await api.me(); } catch { me = this.me; }
    const isNew = !me || !me.name;
    let entries = [];
    if (!isNew) entries = await api.entries({ player: me.id, images: false }).catch(() => []);
    const photoOk = !this.server || this.v3;
    let avatar = me?.avatar ?? null;
    let avatarChanged = false;
    const roles = me?.roles || [];
    const others = roles.filter((r) => !C.ROLES.includes(r));
    const body = `${photoOk ? `<label>Foto de perfil</label><div class="pf-photo"><span id="pf-preview">${badge(avatar, me?.name, 'big')}</span>
        <button type="button" class="ol-btn" id="pf-pick">Escolher foto…</button>
        <button type="button" class="ol-btn ghost" id="pf-clear"${avatar ? '' : ' hidden'}>Tirar a foto</button>
        <input type="file" id="pf-file" accept="image/jpeg,image/png,image/webp" hidden></div>
        <p class="ol-note">JPG, PNG ou WebP até 15 MB. Fica quadrada, 160×160.</p>` : ''}
      <label>Nome (aparece no ranking) <input name="name" maxlength="40" value="${esc(me?.name || me?.suggested || '')}"></label>
      <label>Funções que você exerce</label><div class="pf-roles">${C.ROLES.map((r) => `<label class="ol-check"><input type="checkbox" name="role" data-group="roles"
        value="${esc(r)}"${roles.includes(r) ? ' checked' : ''}> ${esc(r)}</label>`).join('')}</div>
      <label>Outra (separe com vírgula) <input name="other" maxlength="60" value="${esc(others.join(', '))}"></label>
      <label>Biografia <textarea name="bio" maxlength="600" rows="3" placeholder="Quem é você, com o que trabalha, o que gosta de fotografar">${esc(me?.bio || '')}</textarea></label>
      <label>Suas dicas de luz <textarea name="tips" maxlength="1500" rows="4" placeholder="Uma dica por linha: o que você aprendeu no set">${esc(me?.tips || '')}</textarea></label>
      ${entries.length ? `<label>Foto em destaque <select name="highlight"><option value="">A mais votada</option>${entries.map((e) =>
    `<option value="${esc(e.id)}"${me.highlight !== null && String(me.highlight) === String(e.id) ? ' selected' : ''}>${esc(e.title)} (${esc(count(e.votes || 0, 'voto'))})</option>`).join('')}</select></label>` : ''}`;
    const pending = form({ title: isNew ? 'Seu perfil no Orlumen' : 'Editar perfil', ok: 'Salvar', body,
      validate: (v) => {
        const n = Array.from(String(v.name).trim()).length;
        return n < 2 || n > 40 ? 'o nome precisa ter de 2 a 40 letras' : null;
      } });
    if (photoOk) {
      const showPreview = () => {
        $('pf-preview').innerHTML = badge(avatar, me?.name, 'big');
        $('pf-clear').hidden = !avatar;
      };
      $('pf-pick').addEventListener('click', () => chooseFile($('pf-pick'), $('pf-file')));
      $('pf-file').addEventListener('change', async (e) => {
        const file = e.target.files && e.target.files[0];
        e.target.value = '';
        if (!file) return;
        try {
          avatar = await avatarFromFile(file);
          avatarChanged = true;
          showPreview();
        } catch (err) {
          toast(errorText(err));
        }
      });
      $('pf-clear').addEventListener('click', () => { avatar = null; avatarChanged = true; showPreview(); });
    }
    const v = await pending;
    if (!v) return false;
    const highlight = v.highlight ? (this.server ? Number(v.highlight) : v.highlight) : null;
    try {
      await api.saveProfile({ name: v.name, bio: v.bio, roles: C.rolesFrom(v.roles, v.other), tips: v.tips, highlight });
      if (avatarChanged) await api.saveAvatar(avatar);
      this.me = await api.me();
    } catch (e) {
      toast(errorText(e));
      return false;
    }
    toast('Perfil salvo.');
    await this.drawHeader();
    return true;
  }

  // ---- "Admin" ------------------------------------------------------------------------------------

  async drawAdmin(el) {
    if (!this.admin || !this.server) { el.innerHTML = ''; return; }
    const api = this.api;
    const [players, challenges, hidden, awards] = await Promise.all([api.players(), api.challenges(), api.hidden().catch(() => []),
      api.awards()]);
    const names = new Map(players.map((p) => [p.id, p.name]));
    const now = new Date();
    const ruleOptions = EXTRA_RULES.map((r, i) => `<option value="${i}">${esc(r.label)}</option>`).join('');
    el.innerHTML = `<header class="ol-view-head"><h2>Admin</h2><p class="ol-sub">Desafios e prêmios</p>
      <p class="ol-note">Crie desafios extras ou relâmpago com bônus e prêmio, e dê pontos a quem merecer.</p></header>
      <div class="ad-grid">
      <form class="pf-card ad-form" id="ad-challenge" novalidate><h3>Novo desafio</h3>
        <label>Título <input name="title" maxlength="80" required></label>
        <label>Tipo <select name="kind"><option value="extra">Extra</option><option value="relampago">Relâmpago</option><option value="semanal">Semanal</option></select></label>
        <label>Começa <input type="datetime-local" name="starts" value="${localInput(now)}"></label>
        <label>Termina <input type="datetime-local" name="ends" value="${localInput(new Date(now.getTime() + 7 * 86400000))}"></label>
        <label>Bônus (pontos por participar) <input type="number" name="bonus" min="0" max="1000" value="50"></label>
        <label>Prêmio do vencedor <input name="prize" maxlength="200" placeholder="Ex.: vale-almoço, folga, kit"></label>
        <label>Regra <select name="rule"><option value="">Sem regra</option>${ruleOptions}</select></label>
        <label>Etiquetas <input name="tags" placeholder="separadas por vírgula"></label>
        <label class="ol-check"><input type="checkbox" name="video"${api.hasModels ? '' : ' disabled'}> Pede vídeo (gravado na linha do tempo da câmera)</label>
        <label>Descrição <textarea name="brief" maxlength="1200" rows="3"></textarea></label>
        <label>Dicas (uma por linha) <textarea name="tips" rows="3"></textarea></label>
        <button type="submit" class="ol-btn primary">Criar desafio</button></form>
      <form class="pf-card ad-form" id="ad-award" novalidate><h3>Dar prêmio ou bônus</h3>
        <label>Pessoa <select name="user">${players.map((p) => `<option value="${esc(p.id)}">${esc(p.name)}</option>`).join('')}</select></label>
        <label>Pontos <input type="number" name="points" min="-1000" max="5000" value="100"></label>
        <label>Motivo <input name="reason" maxlength="200" placeholder="Ex.: melhor set do mês"></label>
        <label>Prêmio <input name="prize" maxlength="200" placeholder="opcional"></label>
        <label>Desafio <select name="challenge"><option value="">Nenhum</option>${challenges.map((c) =>
    `<option value="${esc(c.id)}">${esc(c.title)} (${esc(shortDate(c.ends))})</option>`).join('')}</select></label>
        <button type="submit" class="ol-btn primary">Dar prêmio</button></form>
      </div>
      <section class="pf-card"><h3>Desafios</h3><table class="rk-table ad-table"><thead><tr><th>Título</th><th>Tipo</th><th>Período</th><th>Bônus</th><th>Prêmio</th></tr></thead>
        <tbody>${challenges.slice(0, 30).map((c) => `<tr><td>${esc(c.title)}</td><td>${esc(C.kindLabel(c.kind))}</td>
          <td>${esc(shortDate(c.starts))} – ${esc(shortDate(c.ends))}${isOpen(c) ? ' · aberto' : ''}</td><td>${c.bonus ? esc(c.bonus) : '—'}</td>
          <td>${c.prize ? esc(c.prize) : '—'}</td></tr>`).join('')}</tbody></table></section>
      <section class="pf-card"><h3>Moderação</h3>
        <p class="ol-note">Envios: os botões Editar e Apagar aparecem para você na Votação e nos perfis. Pessoas: "Tirar" no Ranking ou no perfil.${
  this.v3 ? '' : ' Falta a migração orlumen_v3 no servidor para editar envios e tirar gente do ranking.'}</p>
        <h4>Fora do ranking</h4>${hidden.length ? `<ul class="ad-list">${hidden.map((h) => `<li>${esc(names.get(h.user) || 'jogador')}${
  h.reason ? ` <small>${esc(h.reason)}</small>` : ''} <button type="button" class="ol-btn ghost" data-unhide="${esc(h.user)}">Voltar ao ranking</button></li>`).join('')}</ul>`
    : '<p class="ol-empty">Ninguém.</p>'}
        <h4>Prêmios e bônus dados</h4>${awards.length ? `<ul class="ad-list">${awards.slice(0, 40).map((a) => `<li>${esc(C.signedPoints(a.points))} ${
  esc(names.get(a.user) || 'jogador')}: ${esc(a.reason)} · ${esc(shortDate(a.created))}
          <button type="button" class="ol-btn ghost" data-award="${esc(a.id)}">Apagar</button></li>`).join('')}</ul>` : '<p class="ol-empty">Nenhum.</p>'}
      </section>`;
    $('ad-challenge').addEventListener('submit', (e) => { e.preventDefault(); this.createChallenge(e.target); });
    $('ad-award').addEventListener('submit', (e) => { e.preventDefault(); this.giveAward(e.target); });
    el.onclick = async (e) => {
      const b = e.target.closest('button[type=button]');
      if (!b) return;
      if (b.dataset.unhide) {
        if (await this.setHidden(b.dataset.unhide, names.get(b.dataset.unhide) || 'jogador', false)) showView('admin');
      } else if (b.dataset.award) {
        const a = awards.find((x) => String(x.id) === b.dataset.award);
        if (!a) return;
        const ok = await confirmBox('Apagar prêmio?', `${C.signedPoints(a.points)} de ${names.get(a.user) || 'jogador'} (${a.reason}) sai do ranking.`, 'Apagar');
        if (!ok) return;
        try { await api.deleteAward(a.id); } catch (err) { toast(errorText(err)); return; }
        toast('Prêmio apagado.');
        showView('admin');
        this.drawHeader();
      }
    };
  }

  async createChallenge(f) {
    const v = Object.fromEntries(new FormData(f).entries());
    const title = String(v.title || '').trim();
    const n = Array.from(title).length;
    if (n < 2 || n > 80) { toast('o título precisa ter de 2 a 80 letras'); return; }
    const bonus = Number(v.bonus);
    if (!Number.isInteger(bonus) || bonus < 0 || bonus > 1000) { toast('o bônus vai de 0 a 1000 pontos'); return; }
    const starts = new Date(v.starts), ends = new Date(v.ends);
    if (Number.isNaN(starts.getTime()) || Number.isNaN(ends.getTime()) || ends <= starts) { toast('confira as datas: o fim vem depois do começo'); return; }
    const rules = v.rule !== '' && EXTRA_RULES[Number(v.rule)] ? { ...EXTRA_RULES[Number(v.rule)] } : {};
    if (v.video === 'on') rules.video = true;
    const lines = (s, sep) => String(s || '').split(sep).map((x) => x.trim()).filter(Boolean);
    const c = { id: C.challengeId(v.kind, title), kind: v.kind, title, brief: C.cut(String(v.brief || '').trim(), 1200),
      tips: lines(v.tips, '\n'), tags: lines(v.tags, ','), starts, ends, bonus, prize: C.cut(String(v.prize || '').trim(), 200) || null, rules };
    try { await this.api.createChallenge(c); } catch (e) { toast(errorText(e)); return; }
    toast('Desafio criado.');
    showView('admin');
  }

  async giveAward(f) {
    const v = Object.fromEntries(new FormData(f).entries());
    const points = Number(v.points);
    if (!Number.isInteger(points) || points < -1000 || points > 5000) { toast('os pontos vão de -1000 a 5000'); return; }
    const reason = String(v.reason || '').trim();
    const n = Array.from(reason).length;
    if (n < 2 || n > 200) { toast('o motivo precisa ter de 2 a 200 letras'); return; }
    if (!v.user) { toast('escolha a pessoa'); return; }
    try {
      await this.api.giveAward({ user: v.user, points, reason, prize: C.cut(String(v.prize || '').trim(), 200) || null, challenge: v.challenge || null });
    } catch (e) {
      toast(errorText(e));
      return;
    }
    toast('Prêmio registrado.');
    this.drawHeader();
    f.reset();
  }
}
