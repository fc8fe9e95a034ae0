/*
  Vudazeduraz 1.0.0 - organiza o projeto aberto no After Effects com um clique.

  Separa os itens do projeto em pastas numeradas por tipo (01 Comps ... 09 Faltando),
  pinta itens e camadas por tipo, junta a mídia sem uso em "99 Não usados", apaga
  pastas vazias e, se você pedir, põe o nome do projeto nas comps principais.
  Nada é apagado do disco, e um Ctrl+Z desfaz tudo.

  Como abrir: com este arquivo na pasta "ScriptUI Panels" do After Effects, use
  Janela > Vudazeduraz.jsx (painel encaixável). Também roda uma vez por
  Arquivo > Scripts > Executar arquivo de script, numa janela flutuante.

  Escrito para o ExtendScript (ECMAScript 3): sem JSON, sem métodos de array do ES5.
*/
(function (thisObj) {
    var VERSION = "1.0.0";
    var SECTION = "Vudazeduraz";
    var UNUSED = "99 N\u00e3o usados";
    var MISSING = "09 Faltando";

    // Order of the folders, the counts and the summary. label = After Effects label index.
    var CATS = [
        { key: "comps", folder: "01 Comps", label: 10, noun: "comps principais" },
        { key: "precomps", folder: "02 Precomps", label: 5, noun: "precomps" },
        { key: "video", folder: "03 V\u00eddeo", label: 8, noun: "v\u00eddeos" },
        { key: "audio", folder: "04 \u00c1udio", label: 7, noun: "\u00e1udios" },
        { key: "images", folder: "05 Imagens", label: 6, noun: "imagens" },
        { key: "sequences", folder: "06 Sequ\u00eancias", label: 14, noun: "sequ\u00eancias" },
        { key: "graphics", folder: "07 Gr\u00e1ficos", label: 11, noun: "gr\u00e1ficos" },
        { key: "solids", folder: "08 S\u00f3lidos", label: 15, noun: "s\u00f3lidos" },
        { key: "missing", folder: MISSING, label: 1, noun: "faltando" }
    ];
    var CAT = {};
    var i;
    for (i = 0; i < CATS.length; i++) {
        CAT[CATS[i].key] = CATS[i];
    }

    function toSet(list) {
        var s = {};
        for (var n = 0; n < list.length; n++) {
            s[list[n]] = true;
        }
        return s;
    }
    function has(set, key) {
        return set.hasOwnProperty(key) && set[key] === true;
    }

    var GRAPHICS = toSet(["psd", "psb", "ai", "eps", "svg", "pdf"]);
    var IMAGES = toSet(["png", "jpg", "jpeg", "tif", "tiff", "tga", "exr", "dpx", "bmp", "gif",
        "webp", "hdr", "cin", "heic", "avif", "sgi", "rla", "rpf", "iff"]);

    var OPTIONS = [
        { key: "folders", label: "Separar em pastas por tipo", on: true },
        { key: "colors", label: "Cores por tipo nos itens", on: true },
        { key: "layerColors", label: "Cores nas camadas das comps", on: true },
        { key: "unused", label: "M\u00eddia sem uso em \"" + UNUSED + "\"", on: true,
            tip: "S\u00f3 move; nada \u00e9 apagado." },
        { key: "removeEmpty", label: "Apagar pastas vazias", on: true },
        { key: "prefix", label: "Nome do projeto nas comps principais", on: false,
            tip: "Renomear comp quebra express\u00f5es que chamam a comp pelo nome (comp(\"...\")). Use com cuidado." }
    ];

    function decodeName(name) {
        try {
            return decodeURI(name);
        } catch (e) {
            return name;
        }
    }

    function extensionOf(item) {
        var f = null;
        try {
            f = item.file;
        } catch (e) {
            f = null;
        }
        if (!f) {
            return "";
        }
        var n = decodeName(String(f.name));
        var dot = n.lastIndexOf(".");
        if (dot < 0) {
            return "";
        }
        return n.substring(dot + 1).toLowerCase();
    }

    // Category key of a project item, or null for folders.
    function categoryOf(item) {
        if (item instanceof CompItem) {
            return item.usedIn.length > 0 ? "precomps" : "comps";
        }
        if (!(item instanceof FootageItem)) {
            return null;
        }
        var src = item.mainSource;
        if (src instanceof SolidSource) {
            return "solids";
        }
        if (src instanceof PlaceholderSource || item.footageMissing) {
            return "missing";
        }
        var ext = extensionOf(item);
        if (has(GRAPHICS, ext)) {
            return "graphics";
        }
        if (item.hasAudio && !item.hasVideo) {
            return "audio";
        }
        if (src.isStill) {
            return "images";
        }
        if (has(IMAGES, ext)) {
            return "sequences";
        }
        return "video";
    }

    // Label a layer should carry, or null to keep its own.
    function layerLabel(layer) {
        if (layer instanceof TextLayer) {
            return 3;
        }
        if (layer instanceof ShapeLayer) {
            return 9;
        }
        if (layer instanceof CameraLayer || layer instanceof LightLayer) {
            return 16;
        }
        if (layer.nullLayer) {
            return 2;
        }
        if (layer.adjustmentLayer) {
            return 13;
        }
        var src = layer.source;
        if (src) {
            var key = categoryOf(src);
            if (key) {
                return CAT[key].label;
            }
        }
        return null;
    }

    function loadOptions() {
        var opts = {};
        for (var n = 0; n < OPTIONS.length; n++) {
            var o = OPTIONS[n];
            opts[o.key] = o.on;
            try {
                if (app.settings.haveSetting(SECTION, o.key)) {
                    opts[o.key] = app.settings.getSetting(SECTION, o.key) === "1";
                }
            } catch (e) {
                opts[o.key] = o.on;
            }
        }
        return opts;
    }

    function saveOptions(opts) {
        for (var n = 0; n < OPTIONS.length; n++) {
            var key = OPTIONS[n].key;
            app.settings.saveSetting(SECTION, key, opts[key] ? "1" : "0");
        }
    }

    function projectName(proj) {
        var f = proj.file;
        if (!f) {
            return "";
        }
        return decodeName(String(f.name)).replace(/\.aepx?$/i, "");
    }

    function summary(r) {
        var lines = ["Projeto organizado."];
        var parts = [];
        for (var n = 0; n < CATS.length; n++) {
            var c = r.counts[CATS[n].key];
            if (c) {
                parts.push(c + " " + CATS[n].noun);
            }
        }
        if (parts.length) {
            lines.push(parts.join(", ") + ".");
        }
        lines.push(r.moved + " itens movidos, " + r.colored + " itens e " + r.layers + " camadas com cor nova.");
        if (r.unused) {
            lines.push(r.unused + " sem uso foram para \"" + UNUSED + "\" (nada foi apagado).");
        }
        if (r.missing) {
            lines.push(r.missing + " arquivos faltando est\u00e3o em \"" + MISSING + "\".");
        }
        if (r.renamed) {
            lines.push(r.renamed + " comps principais com o nome do projeto.");
        }
        if (r.removed) {
            lines.push(r.removed + " pastas vazias apagadas.");
        }
        lines.push("Ctrl+Z desfaz tudo.");
        return lines.join("\n");
    }

    function organize(opts) {
        var proj = app.project;
        if (!proj || proj.numItems === 0) {
            alert("O projeto est\u00e1 vazio.");
            return null;
        }
        saveOptions(opts);
        var r = { moved: 0, colored: 0, layers: 0, renamed: 0, removed: 0, unused: 0, missing: 0, counts: {} };
        app.beginUndoGroup("Organizar projeto");
        try {
            var n, item, key;
            // Snapshot first: the folders created below are items too.
            var items = [];
            var keys = [];
            for (n = 1; n <= proj.numItems; n++) {
                items.push(proj.item(n));
            }
            var found = {};
            var used = [];
            var root = proj.rootFolder;
            var topFolder = function (name) {
                if (found.hasOwnProperty(name)) {
                    return found[name];
                }
                var f = null;
                for (var k = 1; k <= root.numItems; k++) {
                    var it = root.item(k);
                    if (it instanceof FolderItem && it.name === name) {
                        f = it;
                        break;
                    }
                }
                if (!f) {
                    f = proj.items.addFolder(name);
                }
                found[name] = f;
                return f;
            };

            for (n = 0; n < items.length; n++) {
                item = items[n];
                key = categoryOf(item);
                keys.push(key);
                if (!key) {
                    continue;
                }
                var cat = CAT[key];
                r.counts[key] = (r.counts[key] || 0) + 1;
                if (key === "missing") {
                    r.missing++;
                }
                var unused = opts.unused && item instanceof FootageItem && key !== "missing" &&
                    item.usedIn.length === 0;
                if (unused) {
                    r.unused++;
                }
                if (opts.folders) {
                    var name = unused ? UNUSED : cat.folder;
                    var isNew = !found.hasOwnProperty(name);
                    var folder = topFolder(name);
                    if (isNew) {
                        used.push({ folder: folder, label: unused ? 0 : cat.label });
                    }
                    if (item.parentFolder.id !== folder.id) {
                        item.parentFolder = folder;
                        r.moved++;
                    }
                }
                if (opts.colors && item.label !== cat.label) {
                    item.label = cat.label;
                    r.colored++;
                }
            }

            if (opts.folders && opts.colors) {
                for (n = 0; n < used.length; n++) {
                    if (used[n].folder.label !== used[n].label) {
                        used[n].folder.label = used[n].label;
                    }
                }
            }

            if (opts.layerColors) {
                for (n = 0; n < items.length; n++) {
                    item = items[n];
                    if (!(item instanceof CompItem)) {
                        continue;
                    }
                    for (var l = 1; l <= item.numLayers; l++) {
                        var layer = item.layer(l);
                        var want = layerLabel(layer);
                        if (want === null || layer.label === want) {
                            continue;
                        }
                        var locked = layer.locked;
                        if (locked) {
                            layer.locked = false;
                        }
                        layer.label = want;
                        if (locked) {
                            layer.locked = true;
                        }
                        r.layers++;
                    }
                }
            }

            var pname = opts.prefix ? projectName(proj) : "";
            if (pname !== "") {
                var head = pname + " - ";
                for (n = 0; n < items.length; n++) {
                    if (keys[n] === "comps" && items[n].name.indexOf(head) !== 0) {
                        items[n].name = head + items[n].name;
                        r.renamed++;
                    }
                }
            }

            if (opts.removeEmpty) {
                // Removing a folder can empty its parent, so scan again until nothing goes.
                var again = true;
                while (again) {
                    again = false;
                    for (n = proj.numItems; n >= 1; n--) {
                        item = proj.item(n);
                        if (item instanceof FolderItem && item.numItems === 0) {
                            item.remove();
                            r.removed++;
                            again = true;
                        }
                    }
                }
            }
        } catch (e) {
            var text = (e && e.message) ? e.message : String(e);
            if (e && e.line) {
                text += " (linha " + e.line + ")";
            }
            alert("N\u00e3o consegui organizar: " + text);
            return null;
        } finally {
            app.endUndoGroup();
        }
        alert(summary(r), "Vudazeduraz");
        return r;
    }

    function buildUI(host) {
        var win = (host instanceof Panel) ? host :
            new Window("palette", "Vudazeduraz", undefined, { resizeable: true });
        win.orientation = "column";
        win.alignChildren = ["fill", "top"];
        win.spacing = 6;
        win.margins = 12;
        var stored = loadOptions();
        var boxes = {};
        for (var n = 0; n < OPTIONS.length; n++) {
            var o = OPTIONS[n];
            var box = win.add("checkbox", undefined, o.label);
            box.value = stored[o.key];
            if (o.tip) {
                box.helpTip = o.tip;
            }
            boxes[o.key] = box;
        }
        var button = win.add("button", undefined, "Organizar projeto");
        var note = win.add("statictext", undefined, "Ctrl+Z desfaz tudo \u00b7 v" + VERSION);
        try {
            var g = note.graphics;
            g.foregroundColor = g.newPen(g.PenType.SOLID_COLOR, [0.55, 0.55, 0.55, 1], 1);
        } catch (e) {
            // Grey is only a nicety; some hosts have no pens.
        }
        button.onClick = function () {
            var opts = {};
            for (var k = 0; k < OPTIONS.length; k++) {
                opts[OPTIONS[k].key] = boxes[OPTIONS[k].key].value === true;
            }
            organize(opts);
        };
        win.onResizing = win.onResize = function () {
            this.layout.resize();
        };
        if (win instanceof Window) {
            win.center();
            win.show();
        } else {
            win.layout.layout(true);
        }
        return win;
    }

    if (typeof OVE_TEST !== "undefined" && OVE_TEST) {
        OVE_TEST.organize = organize;
        OVE_TEST.category = categoryOf;
        OVE_TEST.CATS = CATS;
        OVE_TEST.UNUSED = UNUSED;
        return;
    }
    buildUI(thisObj);
}(this));
