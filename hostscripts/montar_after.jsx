/*
  Editor - Montar no After

  Monta no After Effects o \u00faltimo pacote gerado pelo Editor do Varnotto: uma pasta e
  uma composi\u00e7\u00e3o novas com os clipes na ordem da edi\u00e7\u00e3o, a mixagem na primeira
  camada e as legendas. Um Ctrl+Z desfaz a montagem inteira.

  Como abrir: Arquivo > Scripts > Editor - Montar no After.

  Escrito para o ExtendScript (ECMAScript 3): sem JSON, sem m\u00e9todos de array do ES5.
*/
(function () {
    var UNDO_NAME = "Editor - montar";

    function env(name) {
        var v = $.getenv(name);
        if (v === null || v === undefined || v === "") {
            return null;
        }
        return String(v);
    }

    function trimEnd(s) {
        var i = s.length;
        while (i > 0) {
            var c = s.charCodeAt(i - 1);
            if (c !== 32 && c !== 9 && c !== 10 && c !== 13 && c !== 11 && c !== 12 && c !== 0xa0 && c !== 0xfeff) {
                break;
            }
            i--;
        }
        return s.substring(0, i);
    }

    // The whole text of a file read as UTF-8, or null when it cannot be read.
    function readText(file) {
        file.encoding = "UTF-8";
        if (!file.open("r")) {
            return null;
        }
        var text = file.read();
        file.close();
        return text;
    }

    function makerFolder() {
        var appdata = env("APPDATA");
        if (appdata !== null) {
            return appdata + "/Ombrevale/Editor/";
        }
        return (env("HOME") || "") + "/Library/Application Support/Ombrevale/Editor/";
    }

    // Strict JSON (RFC 8259): nothing but white space around the one value, no
    // comments, no trailing commas, no leading zeros, no raw control characters
    // in strings. Plain runs of a string are taken whole with substring, so a
    // large pack reads in linear time.
    function parseJson(text) {
        var pos = 0;
        var depth = 0;
        var len = text.length;

        function fail(what) {
            throw new Error(what + " (posi\u00e7\u00e3o " + pos + ")");
        }

        function skipSpace() {
            while (pos < len) {
                var c = text.charCodeAt(pos);
                if (c !== 32 && c !== 9 && c !== 10 && c !== 13) {
                    return;
                }
                pos++;
            }
        }

        function hex4() {
            if (pos + 4 > len) {
                fail("escape \\u incompleto");
            }
            var v = 0;
            for (var k = 0; k < 4; k++) {
                var c = text.charCodeAt(pos + k);
                var d;
                if (c >= 48 && c <= 57) {
                    d = c - 48;
                } else if (c >= 65 && c <= 70) {
                    d = c - 55;
                } else if (c >= 97 && c <= 102) {
                    d = c - 87;
                } else {
                    fail("escape \\u inv\u00e1lido");
                }
                v = v * 16 + d;
            }
            pos += 4;
            return v;
        }

        function parseString() {
            pos++; // the opening quote
            var parts = [];
            var start = pos;
            for (;;) {
                if (pos >= len) {
                    fail("texto sem fim");
                }
                var c = text.charCodeAt(pos);
                if (c === 34) {
                    parts.push(text.substring(start, pos));
                    pos++;
                    return parts.length === 1 ? parts[0] : parts.join("");
                }
                if (c < 32) {
                    fail("caractere de controle dentro de um texto");
                }
                if (c !== 92) {
                    pos++;
                    continue;
                }
                parts.push(text.substring(start, pos));
                pos++;
                if (pos >= len) {
                    fail("texto sem fim");
                }
                var e = text.charAt(pos);
                pos++;
                if (e === "\"") {
                    parts.push("\"");
                } else if (e === "\\") {
                    parts.push("\\");
                } else if (e === "/") {
                    parts.push("/");
                } else if (e === "b") {
                    parts.push("\b");
                } else if (e === "f") {
                    parts.push("\f");
                } else if (e === "n") {
                    parts.push("\n");
                } else if (e === "r") {
                    parts.push("\r");
                } else if (e === "t") {
                    parts.push("\t");
                } else if (e === "u") {
                    parts.push(String.fromCharCode(hex4()));
                } else {
                    pos--;
                    fail("escape inv\u00e1lido");
                }
                start = pos;
            }
        }

        function digits() {
            var from = pos;
            while (pos < len) {
                var c = text.charCodeAt(pos);
                if (c < 48 || c > 57) {
                    break;
                }
                pos++;
            }
            return pos - from;
        }

        function parseNumber() {
            var start = pos;
            if (text.charCodeAt(pos) === 45) {
                pos++;
            }
            var c = pos < len ? text.charCodeAt(pos) : -1;
            if (c === 48) {
                pos++;
            } else if (c >= 49 && c <= 57) {
                digits();
            } else {
                fail("n\u00famero inv\u00e1lido");
            }
            if (pos < len && text.charCodeAt(pos) === 46) {
                pos++;
                if (digits() === 0) {
                    fail("n\u00famero inv\u00e1lido");
                }
            }
            c = pos < len ? text.charCodeAt(pos) : -1;
            if (c === 101 || c === 69) {
                pos++;
                c = pos < len ? text.charCodeAt(pos) : -1;
                if (c === 43 || c === 45) {
                    pos++;
                }
                if (digits() === 0) {
                    fail("n\u00famero inv\u00e1lido");
                }
            }
            return Number(text.substring(start, pos));
        }

        function literal(word, value) {
            if (text.substring(pos, pos + word.length) !== word) {
                fail("valor inv\u00e1lido");
            }
            pos += word.length;
            return value;
        }

        function parseValue() {
            skipSpace();
            if (pos >= len) {
                fail("fim inesperado");
            }
            var c = text.charCodeAt(pos);
            if (c === 123) {
                return parseObject();
            }
            if (c === 91) {
                return parseArray();
            }
            if (c === 34) {
                return parseString();
            }
            if (c === 45 || (c >= 48 && c <= 57)) {
                return parseNumber();
            }
            if (c === 116) {
                return literal("true", true);
            }
            if (c === 102) {
                return literal("false", false);
            }
            if (c === 110) {
                return literal("null", null);
            }
            fail("valor inv\u00e1lido");
        }

        function enter() {
            depth++;
            if (depth > 512) {
                fail("aninhamento fundo demais");
            }
            pos++;
        }

        function parseArray() {
            enter();
            var out = [];
            skipSpace();
            if (pos < len && text.charCodeAt(pos) === 93) {
                pos++;
                depth--;
                return out;
            }
            for (;;) {
                out.push(parseValue());
                skipSpace();
                var c = pos < len ? text.charCodeAt(pos) : -1;
                if (c === 44) {
                    pos++;
                } else if (c === 93) {
                    pos++;
                    depth--;
                    return out;
                } else {
                    fail("esperava , ou ]");
                }
            }
        }

        function parseObject() {
            enter();
            var out = {};
            skipSpace();
            if (pos < len && text.charCodeAt(pos) === 125) {
                pos++;
                depth--;
                return out;
            }
            for (;;) {
                skipSpace();
                if (pos >= len || text.charCodeAt(pos) !== 34) {
                    fail("esperava um nome entre aspas");
                }
                var key = parseString();
                skipSpace();
                if (pos >= len || text.charCodeAt(pos) !== 58) {
                    fail("esperava :");
                }
                pos++;
                out[key] = parseValue();
                skipSpace();
                var c = pos < len ? text.charCodeAt(pos) : -1;
                if (c === 44) {
                    pos++;
                } else if (c === 125) {
                    pos++;
                    depth--;
                    return out;
                } else {
                    fail("esperava , ou }");
                }
            }
        }

        var value = parseValue();
        skipSpace();
        if (pos < len) {
            fail("texto depois do valor");
        }
        return value;
    }

    function isArray(v) {
        return v !== null && typeof v === "object" && v instanceof Array;
    }

    function list(v) {
        return isArray(v) ? v : [];
    }

    function num(v, fallback) {
        return typeof v === "number" && !isNaN(v) ? v : fallback;
    }

    function str(v) {
        return typeof v === "string" ? v : "";
    }

    function importFile(path, folder) {
        var item = app.project.importFile(new ImportOptions(new File(path)));
        item.parentFolder = folder;
        return item;
    }

    function build(pack) {
        var fps = list(pack.fps);
        var rate = num(fps[0], 0) / num(fps[1], 0);
        if (!(rate > 0) || rate === Infinity) {
            rate = 30;
        }
        var frame = 1 / rate;
        var sources = list(pack.sources);
        var W = 1920;
        var H = 1080;
        var i;
        for (i = 0; i < sources.length; i++) {
            if (sources[i] && sources[i].video === true) {
                W = num(sources[i].width, W);
                H = num(sources[i].height, H);
                break;
            }
        }
        var title = "Editor - " + str(pack.name);
        var folder = app.project.items.addFolder(title);
        var comp = app.project.items.addComp(title, W, H, 1, Math.max(frame, num(pack.duration, 0)), rate);
        comp.parentFolder = folder;

        var items = [];
        for (i = 0; i < sources.length; i++) {
            items.push(importFile(str(sources[i].path), folder));
        }

        // Last clip first: each new layer goes on top, so the first clip ends
        // up on top as in a timeline.
        var clips = list(pack.clips);
        var clipCount = 0;
        for (i = clips.length - 1; i >= 0; i--) {
            var clip = clips[i];
            var src = sources[clip.source];
            var layer = comp.layers.add(items[clip.source]);
            var at = num(clip.at, 0);
            var cin = num(clip["in"], 0);
            var cout = num(clip.out, 0);
            layer.startTime = at - cin;
            layer.inPoint = at;
            layer.outPoint = at + (cout - cin);
            if (layer.hasAudio) {
                layer.audioEnabled = false;
            }
            var zoom = num(clip.zoom, 0);
            if (zoom === 0) {
                zoom = 1;
            }
            if (src.video === true) {
                var w = num(src.width, W);
                var h = num(src.height, H);
                if (w !== W || h !== H || zoom > 1.01) {
                    var s = Math.min(W / w, H / h) * 100 * zoom;
                    layer.transform.scale.setValue([s, s]);
                }
            }
            if (str(src.lut) !== "") {
                layer.comment = "LUT do Editor: " + src.lut;
            }
            clipCount++;
        }

        var mix = false;
        if (str(pack.wav) !== "") {
            var mixLayer = comp.layers.add(importFile(pack.wav, folder));
            mixLayer.name = "Editor - mixagem";
            mixLayer.startTime = 0;
            mixLayer.moveToBeginning();
            mix = true;
        }

        var style = typeof pack.captionStyle === "string" ? pack.captionStyle : "leve";
        var highlight = null;
        if (style === "medio") {
            highlight = [1, 0.85, 0.1];
        } else if (style === "forte") {
            highlight = [0.65, 0.45, 1];
        }
        var fontSize = Math.round(H * (style === "leve" ? 0.045 : 0.06));
        var captions = list(pack.captions);
        var captionCount = 0;
        for (i = 0; i < captions.length; i++) {
            var cap = captions[i];
            var words = list(cap.words);
            var texts = [];
            var j;
            for (j = 0; j < words.length; j++) {
                var word = str(list(words[j])[0]);
                texts.push(style === "forte" ? word.toUpperCase() : word);
            }
            var t0 = num(cap.t0, 0);
            var t1 = num(cap.t1, 0);
            var textLayer = comp.layers.addText(texts.join(" "));
            textLayer.name = "Legenda " + (i + 1);
            textLayer.inPoint = t0;
            textLayer.outPoint = Math.max(t0 + frame, t1);
            var sourceText = textLayer.property("Source Text");
            var doc = sourceText.value;
            doc.fontSize = fontSize;
            doc.applyFill = true;
            doc.fillColor = [1, 1, 1];
            doc.applyStroke = true;
            doc.strokeColor = [0, 0, 0];
            doc.strokeWidth = Math.max(2, Math.round(fontSize / 12));
            doc.justification = ParagraphJustification.CENTER_JUSTIFY;
            sourceText.setValue(doc);
            textLayer.transform.position.setValue([W / 2, H * 0.82]);
            // Word highlights need character ranges (After Effects 24.3 and later).
            if (highlight !== null && typeof doc.characterRange === "function") {
                var offset = 0;
                for (j = 0; j < texts.length; j++) {
                    var key = sourceText.value;
                    key.fillColor = [1, 1, 1];
                    if (texts[j].length > 0) {
                        key.characterRange(offset, offset + texts[j].length).fillColor = highlight;
                    }
                    sourceText.setValueAtTime(Math.max(t0, num(list(words[j])[1], 0)), key);
                    offset += texts[j].length + 1;
                }
            }
            captionCount++;
        }

        comp.openInViewer();
        return { clips: clipCount, captions: captionCount, mix: mix };
    }

    function main() {
        var path = env("OVE_PACK");
        var file = null;
        if (path === null) {
            var pointer = readText(new File(makerFolder() + "ultima_montagem.txt"));
            if (pointer !== null) {
                pointer = trimEnd(pointer);
                if (pointer !== "") {
                    path = pointer;
                }
            }
        }
        if (path === null) {
            file = File.openDialog("Escolha o montagem.json do Editor", "*.json");
            if (!file) {
                return;
            }
            path = file.fsName;
        } else {
            file = new File(path);
        }

        var text = readText(file);
        if (text === null || text === "") {
            alert("N\u00e3o consegui ler " + path);
            return;
        }
        var pack;
        try {
            pack = parseJson(text);
            if (pack === null || typeof pack !== "object" || isArray(pack)) {
                throw new Error("o pacote n\u00e3o \u00e9 um objeto");
            }
        } catch (err) {
            alert("Pacote do Editor inv\u00e1lido: " + (err && err.message ? err.message : String(err)));
            return;
        }

        var report = null;
        app.beginUndoGroup(UNDO_NAME);
        try {
            report = build(pack);
        } catch (e) {
            var msg = "N\u00e3o consegui montar: " + (e && e.message ? e.message : String(e));
            if (e && e.line) {
                msg += " (linha " + e.line + ")";
            }
            alert(msg);
        } finally {
            app.endUndoGroup();
        }
        if (report === null) {
            return;
        }
        report.text = "Montagem do Editor pronta: " + report.clips + " clipes, " + report.captions + " legendas" +
            (report.mix ? ", mixagem na primeira camada" : "") + ".\n" +
            "O LUT de cor de cada clipe est\u00e1 no coment\u00e1rio da camada.";
        if (typeof OVE_TEST !== "undefined" && OVE_TEST) {
            OVE_TEST.report = report;
        } else {
            alert(report.text, "Editor");
        }
    }

    main();
}());
