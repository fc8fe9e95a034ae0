// "Scripts úteis": the host scripts that come with the launcher.
(() => {
  // The page's own description and colour legend of each script, by id.
  const SCRIPT_INFO = {
    organizador: {
      desc: 'Arruma o projeto inteiro de uma vez: pastas por tipo, cores por tipo nos itens, nas camadas e nos clipes das timelines, mídia sem uso separada e pastas vazias fora.',
      legend: [
        ['01 Comps / Timelines', '#9b6cff'],
        ['02 Precomps / Compostos', '#c3a6ff'],
        ['03 Vídeo', '#4c8dff'],
        ['04 Áudio', '#2fc4b2'],
        ['05 Imagens', '#ffb38a'],
        ['06 Sequências', '#3fd0e6'],
        ['07 Gráficos', '#ff8a3d'],
        ['08 Sólidos / Geradores', '#d8c8a0'],
        ['09 Faltando', '#ff5c7a'],
        ['99 Não usados', '#7d8290'],
      ],
    },
  };
  const HINT = {
    ae: 'After: Janela > Vudazeduraz.jsx (painel encaixável). Um Ctrl+Z desfaz tudo.',
    resolve: 'DaVinci: Workspace > Scripts > Vudazeduraz. Nada é apagado do disco nem das timelines.',
  };
  const PILL = {
    atualizado: ['instalado', 'ok'],
    desatualizado: ['atualizar', 'warn'],
    ausente: ['não instalado', 'off'],
  };

  const el = (tag, cls, text) => {
    const e = document.createElement(tag);
    if (cls) e.className = cls;
    if (text != null) e.textContent = text;
    return e;
  };
  const errText = (e) => (typeof e === 'string' ? e : (e && e.message) || String(e));

  function messageCard(text) {
    const card = el('div', 'card scr-card scr-msg', text);
    return card;
  }

  function scriptCard(s) {
    const card = el('div', 'card scr-card');
    card.dataset.id = s.id;
    const hosts = Array.isArray(s.hosts) ? s.hosts : [];

    const head = el('div', 'scr-head');
    head.append(el('h3', 'scr-name', s.name), el('span', 'badge scr-version', 'v' + s.version));
    card.append(head);

    const info = SCRIPT_INFO[s.id];
    if (info) {
      card.append(el('p', 'scr-desc', info.desc));
      const legend = el('ul', 'scr-legend');
      for (const [label, colour] of info.legend) {
        const li = el('li', 'scr-legend-item');
        const sw = el('span', 'scr-swatch');
        sw.style.background = colour;
        li.append(sw, el('span', null, label));
        legend.append(li);
      }
      card.append(legend);
    }

    const list = el('ul', 'scr-hosts');
    if (!hosts.length) {
      list.append(el('li', 'scr-none', 'Nenhum After Effects nem DaVinci Resolve encontrado neste computador.'));
    }
    for (const h of hosts) {
      const li = el('li', 'scr-host');
      const text = el('div', 'scr-host-text');
      text.append(el('b', null, h.host), el('span', 'scr-hint', HINT[h.kind] || ''));
      const [label, kind] = PILL[h.state] || ['?', 'off'];
      li.append(text, pill(label, kind));
      list.append(li);
    }
    card.append(list);

    const foot = el('div', 'scr-foot');
    const status = el('span', 'scr-status');
    const actions = el('div', 'scr-actions');
    const allAbsent = hosts.every((h) => h.state === 'ausente');
    const someStale = hosts.some((h) => h.state !== 'atualizado');
    const buttons = [];
    if (hosts.some((h) => h.state !== 'ausente')) {
      const remove = el('button', 'btn small', 'Remover');
      remove.type = 'button';
      remove.addEventListener('click', () => run(card, buttons, status, 'scripts_uninstall', 'Removendo…', s.id));
      buttons.push(remove);
    }
    const install = el('button', 'btn small primary', allAbsent ? 'Instalar' : someStale ? 'Atualizar' : 'Instalado');
    install.type = 'button';
    install.disabled = !(hosts.length > 0 && someStale);
    install.addEventListener('click', () => run(card, buttons, status, 'scripts_install', 'Instalando…', s.id));
    buttons.push(install);
    actions.append(...buttons);
    foot.append(status, actions);
    card.append(foot);
    return card;
  }

  async function run(card, buttons, status, cmd, busyText, id) {
    for (const b of buttons) b.disabled = true;
    status.textContent = busyText;
    try {
      toast(await invoke(cmd, { id }));
    } catch (e) {
      toast(errText(e), true);
    }
    await load();
  }

  async function load() {
    const grid = $('scr-grid');
    if (!grid) return;
    try {
      const list = await invoke('scripts_state', {});
      grid.replaceChildren(...(Array.isArray(list) ? list : []).map(scriptCard));
    } catch (e) {
      grid.replaceChildren(messageCard(errText(e)));
    }
  }

  for (const b of document.querySelectorAll('.product[data-view="scripts"]')) b.addEventListener('click', load);
})();
