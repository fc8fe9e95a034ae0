// The five renderers' control lists, as the pages and the host plug-ins read
// them: each control's id, Portuguese label and hint, group, type, bounds and
// starting value, and the looks (or, for the datamosh tool, the presets)
// built from those starting values.
#include <cmath>
#include <cstring>

#include "fx_peer.h"

namespace fxp {

namespace {

// One control, split in two because its halves end up in different places. The builders below fill
// both, the tables in the *_specs functions collect them in display order, and then fields goes
// unchanged into the "params" list, while start is written under the control's id in the
// "defaults" of each look or preset. A params entry therefore carries no starting value; a reader
// finds it only in the defaults.
struct Ctl {
  OJson fields;  // the control as the page reads it: id, label, range, hint
  OJson start;  // the value a look starts from
};

Ctl num(const char* id, const char* label, const char* group, const char* type, double min, double max, double dmin,
        double dmax, double start, const char* hint) {
  // Only the exact text "int" gives whole numbers. "choice" does not match, which is why C has to
  // write its bounds and start again.
  const bool integer = std::strcmp(type, "int") == 0;
  // The JSON library writes a double of whole value with a decimal point, so a year of 2004 would
  // come out as 2004.0. Converting to long long first gives 2004. A float control keeps the
  // double, so a maximum of 1 is written 1.0.
  auto v = [&](double x) -> OJson {
    if (integer) return OJson(static_cast<long long>(std::llround(x)));
    return OJson(x);
  };
  OJson p;
  p["id"] = id;
  p["label"] = label;
  p["hint"] = hint;
  p["group"] = group;
  p["type"] = type;
  p["min"] = v(min);
  p["max"] = v(max);
  p["dmin"] = v(dmin);
  p["dmax"] = v(dmax);
  // The start goes through the same conversion as the bounds, so a control's value in the defaults
  // has the same JSON number type as its range.
  return {p, v(start)};
}
Ctl F(const char* id, const char* label, const char* group, double min, double max, double dmin, double dmax,
      double start, const char* hint) {
  return num(id, label, group, "float", min, max, dmin, dmax, start, hint);
}
Ctl I(const char* id, const char* label, const char* group, double min, double max, double dmin, double dmax,
      double start, const char* hint) {
  // The numbers arrive as doubles but are rounded to the nearest whole one by num, with halves
  // going away from zero, so a fraction typed in a row would change silently instead of failing.
  return num(id, label, group, "int", min, max, dmin, dmax, start, hint);
}
// A switch has no min, max, dmin or dmax keys at all, so whoever walks the params must look at
// type before reading bounds. The start is stored as a JSON true or false, not as 0 or 1.
Ctl B(const char* id, const char* label, const char* group, bool start, const char* hint) {
  OJson p;
  p["id"] = id;
  p["label"] = label;
  p["hint"] = hint;
  p["group"] = group;
  p["type"] = "bool";
  return {p, start};
}
// A pick from a list, where the value is the position in choices counted from 0. With the four
// signals of the striamo table, the bounds are 0 to 3 and a start of 3 means "RGB". The list must
// not be empty: the size is unsigned, and taking 1 from zero would wrap to a huge maximum. The
// start has to be a valid position, as it is not checked.
Ctl C(const char* id, const char* label, const char* group, std::vector<std::string> choices, int start,
      const char* hint) {
  Ctl c = num(id, label, group, "choice", 0, double(choices.size() - 1), 0, double(choices.size() - 1), start, hint);
  // num has just stored these four as doubles, because the type is not "int". They are overwritten
  // with integers so that a position reads 3 and not 3.0; the start below is replaced for the same
  // reason.
  c.fields["min"] = 0;
  c.fields["max"] = choices.size() - 1;
  c.fields["dmin"] = 0;
  c.fields["dmax"] = choices.size() - 1;
  c.fields["choices"] = choices;
  c.start = start;
  return c;
}
// A colour keeps its start as the text given, such as "#FFFFFF", with no parsing or check, so a
// mistyped colour in a table passes through to the defaults. Like a switch, it has no bounds.
Ctl K(const char* id, const char* label, const char* group, const char* start, const char* hint) {
  OJson p;
  p["id"] = id;
  p["label"] = label;
  p["hint"] = hint;
  p["group"] = group;
  p["type"] = "color";
  return {p, start};
}

// The range keys belong to the clip; every look starts with the whole clip.
std::vector<Ctl> range_controls() {
  // These ids are the ones range_weight reads when a render works out its mix, so renaming one
  // here cuts its control off from the effect. The ramps count the edge frame as part of the way
  // in: with rangeStart 10 and fadeIn 4, frame 10 gets 1/5, frame 13 gets 4/5 and frame 14 the
  // full effect. A rangeEnd of 0 stands for the last frame, which is why 0 can be its start.
  return {
      B("rangeOn", "Só num trecho", "Range", false,
        "Liga o efeito só entre o início e o fim; fora dele o vídeo sai original."),
      I("rangeStart", "Início (quadro)", "Range", 0, 100000, 0, 1000, 0, "Primeiro quadro com o efeito."),
      I("rangeEnd", "Fim (quadro · 0 = até o fim)", "Range", 0, 100000, 0, 1000, 0,
        "Último quadro com o efeito; 0 vai até o fim do clipe."),
      I("fadeIn", "Rampa de entrada (quadros)", "Range", 0, 1000, 0, 100, 0,
        "Quadros em que o efeito entra aos poucos a partir do início."),
      I("fadeOut", "Rampa de saída (quadros)", "Range", 0, 1000, 0, 100, 0,
        "Quadros em que o efeito sai aos poucos até o fim."),
  };
}
// The last group of the four tools that have looks; only the seed's wording differs between them.
// mix_levels multiplies intensity by one minus mix, so the starts of 1 and 0 give the whole
// effect, while 0.5 and 0.5 give 0.25, a mask level of 64 out of 255. The seed starts at 1, the
// same value seed_of falls back on when the parameters hold no number for it.
std::vector<Ctl> look_controls(const char* seed_label, const char* seed_hint) {
  return {
      F("intensity", "Intensidade", "Look", 0, 1, 0, 1, 1, "0 deixa o vídeo original; 1 aplica o efeito inteiro."),
      F("mix", "Mistura com o original", "Look", 0, 1, 0, 1, 0, "Devolve parte do original por cima do efeito."),
      I("seed", seed_label, "Look", 0, 99999, 0, 9999, 1, seed_hint),
  };
}

// A look as written in the tables: only what differs from the starting values, the rest being
// filled in by look_specs. Several looks may share a profile, but the name also goes into the
// defaults as "look". The overrides must be pairs that begin with a string, since that is how the
// JSON library tells an object from an array; as an array, its items would be copied under "0",
// "1" and so on.
struct LookDef {
  const char* name;
  const char* profile;
  const char* description;
  OJson overrides;
};

// Turns a table into the finished list. Each look gets a complete set of defaults rather than a
// patch, so it can be used without the others. For the kinetto look "Webcam", fps starts at 30 and
// is overridden to 15, while quality, which the look does not mention, stays at 100.
OJson look_specs(const std::string& slug, const std::vector<std::string>& groups, const std::vector<Ctl>& controls,
                 std::vector<LookDef> looks, bool few) {
  // The first two looks of the table survive, so their order matters to a run that asks for few.
  // The vector is this function's own copy, and the controls are not shortened: the params list is
  // whole either way.
  if (few && looks.size() > 2) looks.resize(2);
  OJson list = OJson::array();
  for (auto& l : looks) {
    OJson d;
    // read_params refuses parameters whose format is not exactly this text for the running tool,
    // so both places must change together. Because the defaults carry it, a look's defaults
    // already pass that check when written out as a params file.
    d["format"] = "ovl-" + slug + "-preset";
    d["version"] = 1;
    d["look"] = l.name;
    // Starting values go in first and the overrides after them, so that the look wins; swapped,
    // every look would fall back to the starts. Ids must be unique within a table, since a second
    // control of the same id would replace the first one's value, and none may be called "format",
    // "version" or "look".
    for (const auto& c : controls) d[c.fields["id"].get<std::string>()] = c.start;
    // A key is not compared with the controls. One that matches no id is added as an extra entry
    // and the intended control keeps its start, so spell it exactly as in the table.
    for (auto& [k, v] : l.overrides.items()) d[k] = v;
    OJson look;
    look["name"] = l.name;
    look["profile"] = l.profile;
    look["description"] = l.description;
    look["defaults"] = d;
    list.push_back(look);
  }
  OJson params = OJson::array();
  for (const auto& c : controls) params.push_back(c.fields);
  OJson out;
  // The result has to stay a JSON object, because do_specs adds keys of its own to it for some
  // scenarios.
  out["looks"] = list;
  out["groups"] = groups;
  out["params"] = params;
  return out;
}

// Appends b after a, and that order becomes the order of the params list. The first argument is a
// copy, so the caller has to assign the result back.
std::vector<Ctl> join(std::vector<Ctl> a, const std::vector<Ctl>& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// Every group here except "Look" has its own switch, and all of them start off. That lets a value
// such as flash start at 1 without being asked for, and it is why each look sets the switch of a
// group next to the values it changes in it.
OJson kinetto_specs(bool few) {
  std::vector<Ctl> cs = {
      B("lensOn", "Lente", "Lens", false, "Liga os defeitos de lente."),
      F("fisheye", "Olho de peixe", "Lens", 0, 1, 0, 1, 0, "Curva a imagem para fora, como lente grande-angular."),
      F("zoom", "Zoom", "Lens", 0.5, 2, 0.8, 1.5, 1, "Acima de 1 aproxima; abaixo de 1 afasta, com borda preta."),
      F("aberration", "Aberração cromática", "Lens", 0, 1, 0, 1, 0,
        "Separa o vermelho do azul, com franjas coloridas nos contornos."),
      F("vignette", "Vinheta", "Lens", 0, 1, 0, 1, 0, "Escurece os cantos do quadro."),
      F("edgeBlur", "Borda mole", "Lens", 0, 1, 0, 1, 0, "Desfoca as bordas e deixa o centro nítido."),
      B("circular", "Olho de peixe circular", "Lens", false, "Mostra só um círculo no meio; o resto fica preto."),
      B("flashOn", "Flash", "Flash", false, "Liga o flash direto."),
      F("flash", "Força do flash", "Flash", 0, 2, 0, 1, 1, "Quanto o flash clareia o centro do facho."),
      F("flashSize", "Abertura do facho", "Flash", 0, 1, 0, 1, 0.5, "Tamanho da área que o flash alcança."),
      F("flashX", "Centro X", "Flash", 0, 1, 0, 1, 0.5, "Posição do facho na horizontal (0 esquerda, 1 direita)."),
      F("flashY", "Centro Y", "Flash", 0, 1, 0, 1, 0.5, "Posição do facho na vertical (0 em cima, 1 embaixo)."),
      B("toneOn", "Tom e cor", "Tone", false, "Liga os ajustes de tom e cor."),
      F("exposure", "Exposição", "Tone", -3, 3, -2, 2, 0, "Clareia ou escurece, em pontos de luz."),
      F("highlights", "Realces estourados", "Tone", 0, 1, 0, 1, 0,
        "Leva as partes claras ao branco, como sensor saturado."),
      F("shadows", "Sombras esmagadas", "Tone", 0, 1, 0, 1, 0, "Leva as partes escuras ao preto."),
      F("contrast", "Contraste", "Tone", 0, 3, 0.5, 2, 1, "1 deixa como está; acima separa claros e escuros."),
      F("saturation", "Saturação", "Tone", 0, 3, 0, 2, 1, "0 deixa a imagem em preto e branco; 1 como está."),
      F("temperature", "Temperatura", "Tone", -1, 1, -1, 1, 0, "Positivo puxa para o quente, negativo para o frio."),
      F("tint", "Tom (verde/magenta)", "Tone", -1, 1, -1, 1, 0, "Positivo puxa para o magenta, negativo para o verde."),
      B("sensorOn", "Sensor", "Sensor", false, "Liga o sensor pequeno, o ruído e a nitidez barata."),
      I("sensorWidth", "Largura do sensor (px)", "Sensor", 64, 8192, 320, 1920, 1920,
        "A imagem passa por um sensor desta largura e volta ao tamanho do clipe."),
      B("crop43", "Sensor 4:3", "Sensor", false, "Corta o quadro em 4:3, com faixas pretas dos lados."),
      F("noise", "Ruído", "Sensor", 0, 1, 0, 1, 0, "Granulado que muda a cada quadro."),
      F("chromaNoise", "Ruído colorido", "Sensor", 0, 1, 0, 1, 0, "Manchas de cor que mudam a cada quadro."),
      F("sharpen", "Nitidez barata", "Sensor", 0, 2, 0, 1, 0, "Nitidez exagerada, com halo nos contornos."),
      B("compressOn", "Compressão", "Compression", false, "Liga os defeitos de compressão."),
      I("quality", "Qualidade", "Compression", 1, 100, 5, 100, 100, "Abaixo de 100 aparecem os blocos da compressão."),
      I("chroma", "Cor reduzida (0 4:4:4 · 1 4:2:0 · 2 4:1:1)", "Compression", 0, 2, 0, 2, 0,
        "Quanto da cor se perde: a cor borra sobre os contornos."),
      B("tapeOn", "Fita MiniDV", "Tape", false, "Liga os defeitos de fita."),
      B("interlace", "Entrelaçado", "Tape", false, "Linhas alternadas do quadro anterior, em pente nos movimentos."),
      F("bleed", "Cor vazando", "Tape", 0, 1, 0, 1, 0, "A cor escorre para a direita dos contornos."),
      F("jitter", "Tremor de linha", "Tape", 0, 1, 0, 1, 0, "As linhas tremem para os lados a cada quadro."),
      F("dropouts", "Dropouts", "Tape", 0, 1, 0, 1, 0, "Riscos brancos de fita gasta."),
      B("webcamOn", "Webcam", "Webcam", false, "Liga a webcam."),
      I("fps", "Quadros por segundo", "Webcam", 1, 120, 5, 60, 30,
        "Taxa da câmera: abaixo da do clipe, a imagem engasga repetindo quadros."),
      B("autoExposure", "Exposição automática", "Webcam", false, "A exposição se corrige sozinha e fica oscilando."),
      B("stampOn", "Carimbo", "Stamp", false, "Escreve a data no canto do quadro."),
      I("stampStyle", "Estilo (0 digicam · 1 handycam · 2 webcam)", "Stamp", 0, 2, 0, 2, 0,
        "Jeito de escrever a data: laranja da digicam, branco da handycam ou da webcam."),
      I("year", "Ano", "Stamp", 1980, 2099, 1995, 2030, 2004, "Ano escrito na data."),
      I("month", "Mês", "Stamp", 1, 12, 1, 12, 6, "Mês escrito na data."),
      I("day", "Dia", "Stamp", 1, 31, 1, 31, 15, "Dia escrito na data."),
      B("textureOn", "Textura", "Texture", false, "Liga a sujeira na lente."),
      F("dust", "Poeira", "Texture", 0, 1, 0, 1, 0, "Pontos escuros de poeira na lente."),
  };
  // The range controls are left out on purpose: build gives this tool a range weight of 1 on every
  // frame, so they would be shown and do nothing.
  cs = join(cs, look_controls("Semente", "Muda o sorteio do ruído, da poeira e dos defeitos de fita."));
  // A switch without further values brings in the group's starts. "Digicam" turns on the tone and
  // sensor groups but changes only saturation, to 1.4, and noise, to 0.3; contrast stays at 1 and
  // sensorWidth at 1920.
  std::vector<LookDef> looks = {
      {"Digicam",
       "Digicam",
       "Câmera compacta dos anos 2000: cor forte e ruído.",
       {{"toneOn", true}, {"sensorOn", true}, {"saturation", 1.4}, {"noise", 0.3}}},
      {"Digicam noturna",
       "Digicam",
       "A mesma compacta no escuro, com flash direto.",
       {{"flashOn", true}, {"flash", 1.2}, {"sensorOn", true}, {"noise", 0.6}}},
      {"Handycam",
       "Handycam",
       "Filmadora de mão com entrelaçado e data na tela.",
       {{"tapeOn", true}, {"interlace", true}, {"stampOn", true}, {"stampStyle", 1}}},
      {"MiniDV",
       "Fita",
       "Fita MiniDV com cor vazando e tremor de linha.",
       {{"tapeOn", true}, {"bleed", 0.5}, {"jitter", 0.4}, {"toneOn", true}, {"contrast", 1.2}}},
      {"VHS gasto",
       "Fita",
       "Fita cansada: dropouts e cor lavada.",
       {{"tapeOn", true}, {"dropouts", 0.6}, {"toneOn", true}, {"saturation", 0.6}}},
      {"Webcam",
       "Webcam",
       "Webcam de notebook com exposição automática.",
       {{"webcamOn", true}, {"autoExposure", true}, {"fps", 15}}},
      {"Celular 2008",
       "Celular",
       "Celular antigo: sensor pequeno e compressão pesada.",
       {{"compressOn", true}, {"quality", 20}, {"sensorOn", true}, {"sensorWidth", 320}}},
      {"Lomo",
       "Lente",
       "Lente de brinquedo com vinheta forte.",
       {{"lensOn", true}, {"vignette", 0.8}, {"aberration", 0.4}}},
  };
  // The group names repeat the third argument of the control rows by hand. A group used in a row
  // but absent here would leave that control pointing at a name the list does not announce.
  return look_specs("kinetto",
                    {"Lens", "Flash", "Tone", "Sensor", "Compression", "Tape", "Webcam", "Stamp", "Texture", "Look"},
                    cs, looks, few);
}

// Unlike the kinetto table, many amounts here start above zero behind a switch that starts off,
// for example leak at 0.5 and grain at 0.3. Turning a group on is thus enough to give it visible
// values, and changing a start also changes each look that enables the group without overriding
// it. Coded controls such as direction and ghostFrame are plain integers whose meanings are
// spelled out in the label.
OJson tessaro_specs(bool few) {
  std::vector<Ctl> cs = {
      B("shutterOn", "Obturador", "Shutter", false, "Liga o obturador fora de sincronia."),
      F("leak", "Vazamento do obturador", "Shutter", 0, 1, 0, 1, 0.5, "Quanto das luzes escorre pelo quadro."),
      I("streak", "Comprimento do rastro", "Shutter", 1, 120, 1, 60, 12, "Até onde a luz escorre, em pixels."),
      I("direction", "Direção (0 baixo · 1 cima · 2 os dois)", "Shutter", 0, 2, 0, 2, 0, "Para onde a luz escorre."),
      F("highlightBias", "Só as luzes escorrem", "Shutter", 0, 1, 0, 1, 0.5,
        "Alto: só as partes mais claras escorrem; baixo: quase a imagem toda."),
      F("falloff", "Rastro que apaga", "Shutter", 0, 1, 0, 1, 0.5,
        "Quanto mais alto, mais depressa o rastro some de um quadro para o outro."),
      B("nextFrame", "Time shift (quadro seguinte)", "Shutter", false,
        "O rastro vem do quadro seguinte, adiantado no tempo."),
      B("ghostOn", "Fantasma", "Ghost", false, "Liga o fantasma de outro quadro."),
      I("ghostOffset", "Deslocamento", "Ghost", -200, 200, -50, 50, 12,
        "Quanto o fantasma anda para o lado, em pixels."),
      F("ghostOpacity", "Força do fantasma", "Ghost", 0, 1, 0, 1, 0.5, "Quanto o fantasma aparece por cima da imagem."),
      I("ghostFrame", "Quadro (-1 anterior · 0 mesmo · 1 seguinte)", "Ghost", -1, 1, -1, 1, -1,
        "De que quadro vem o fantasma."),
      F("ghostBlur", "Fantasma arrastado", "Ghost", 0, 1, 0, 1, 0, "Desfoca o fantasma."),
      B("striaOn", "Estrias", "Striations", false, "Liga as estrias verticais."),
      F("striation", "Força das estrias", "Striations", 0, 1, 0, 1, 0.5, "Quanto as estrias clareiam a imagem."),
      F("striaScale", "Largura das estrias", "Striations", 0.1, 10, 0.5, 4, 1,
        "Distância entre uma estria e a próxima."),
      F("striaDrift", "Estrias andando", "Striations", -1, 1, -1, 1, 0.2,
        "Velocidade com que as estrias andam para o lado (negativo: para a esquerda)."),
      B("phaseOn", "Fase e janela", "Phase", false, "Liga a fase e a janela do projetor."),
      F("phaseDrift", "Fase respirando", "Phase", 0, 1, 0, 1, 0.3,
        "O quadro sobe e desce devagar na janela, mostrando a linha entre quadros."),
      F("flicker", "Variação por quadro", "Phase", 0, 1, 0, 1, 0.2, "O brilho muda de um quadro para o outro."),
      F("weave", "Trepidação na janela", "Phase", 0, 1, 0, 1, 0.2, "O quadro treme na janela a cada quadro."),
      B("filmOn", "Película", "Film", false, "Liga o aspecto de película."),
      F("halation", "Halação", "Film", 0, 1, 0, 1, 0.3, "Brilho avermelhado em volta das luzes."),
      F("warmth", "Temperatura", "Film", -1, 1, -1, 1, 0.2, "Positivo puxa para o quente, negativo para o frio."),
      F("contrast", "Contraste", "Film", 0, 3, 0.5, 2, 1, "1 deixa como está; acima separa claros e escuros."),
      F("grain", "Grão", "Film", 0, 1, 0, 1, 0.3, "Grão de película que muda a cada quadro."),
  };
  // Range goes in before the look controls, matching the order of the last two group names passed
  // to look_specs.
  cs = join(cs, range_controls());
  cs = join(cs, look_controls("Semente", "Muda o sorteio do grão, do tremor e da variação por quadro."));
  // "Película" shows how much a look inherits: it sets grain to 0.4 and three switches, and takes
  // halation 0.3, striation 0.5 and phaseDrift 0.3 from the starts. The streak of 12 in
  // "Obturador" equals the start, so it pins that look should the start ever change.
  std::vector<LookDef> looks = {
      {"Obturador",
       "Obturador",
       "Obturador fora de sincronia: as luzes escorrem.",
       {{"shutterOn", true}, {"leak", 0.6}, {"streak", 12}}},
      {"Obturador longo",
       "Obturador",
       "Rastro comprido que apaga devagar.",
       {{"shutterOn", true}, {"leak", 0.9}, {"streak", 40}, {"falloff", 0.2}}},
      {"Fantasma",
       "Fantasma",
       "Um quadro vizinho por cima, deslocado.",
       {{"ghostOn", true}, {"ghostOpacity", 0.5}, {"ghostOffset", 12}}},
      {"Película",
       "Película",
       "Projetor: estrias, grão e fase respirando.",
       {{"filmOn", true}, {"striaOn", true}, {"grain", 0.4}, {"phaseOn", true}}},
  };
  return look_specs("tessaro", {"Shutter", "Ghost", "Striations", "Phase", "Film", "Range", "Look"}, cs, looks, few);
}

// The ids boxOn, textOn, markerOn and linkOn are also read by build, which prepares a drawings
// file only when one of them is on. All four start off, so each look below turns on at least one.
// The detection controls have no switch, since they decide what the other groups draw around.
OJson glomara_specs(bool few) {
  std::vector<Ctl> cs = {
      F("threshold", "Limiar", "Detection", 0, 1, 0, 1, 0.6,
        "Quanto um ponto precisa se destacar (em brilho, movimento ou cor) para entrar numa bolha."),
      I("minSize", "Tamanho mínimo (px)", "Detection", 1, 1000, 1, 200, 6, "Bolhas menores que isto são ignoradas."),
      I("maxBlobs", "Máximo de bolhas", "Detection", 1, 64, 1, 32, 12, "Só as maiores bolhas, até este número."),
      C("detectMode", "Detectar por", "Detection", {"Brilho", "Movimento", "Cor"}, 0,
        "Brilho acha o que é claro, Movimento o que mudou desde o quadro anterior, Cor o que é colorido."),
      B("boxOn", "Caixas", "Bounding Box", false, "Desenha uma caixa em volta de cada bolha."),
      K("boxColor", "Cor da caixa", "Bounding Box", "#FFFFFF", "Cor das caixas."),
      I("boxWidth", "Espessura da caixa (px)", "Bounding Box", 1, 40, 1, 12, 2, "Espessura da linha das caixas."),
      B("textOn", "Texto", "Text", false, "Escreve um texto junto de cada bolha."),
      K("textColor", "Cor do texto", "Text", "#FFFFFF", "Cor dos textos."),
      I("textSize", "Tamanho do texto (px)", "Text", 6, 96, 8, 48, 14, "Altura das letras."),
      C("textKind", "O que escrever", "Text", {"ID", "Coordenadas", "Área"}, 0,
        "O número da bolha, a posição do centro ou a área em pixels."),
      B("markerOn", "Marcador", "Center Marker", false, "Marca o centro de cada bolha."),
      K("markerColor", "Cor do marcador", "Center Marker", "#FFFFFF", "Cor dos marcadores."),
      I("markerSize", "Tamanho do marcador (px)", "Center Marker", 1, 64, 2, 24, 6, "Lado do quadrado no centro."),
      B("linkOn", "Linhas", "Connection Lines", false, "Liga os centros das bolhas com linhas."),
      K("linkColor", "Cor das linhas", "Connection Lines", "#FFFFFF", "Cor das linhas."),
      F("linkWidth", "Espessura das linhas (px)", "Connection Lines", 0.5, 10, 0.5, 5, 1.5, "Espessura das linhas."),
      B("bgOn", "Fundo", "Background", false, "Escurece e tinge o fundo por baixo dos desenhos."),
      F("bgDim", "Escurecer o fundo", "Background", 0, 1, 0, 1, 0.5, "Quanto o fundo vai para a cor escolhida."),
      K("bgColor", "Cor do fundo", "Background", "#000000", "Cor para a qual o fundo vai."),
  };
  cs = join(cs, range_controls());
  cs = join(cs, look_controls("Semente (IDs, números e raios)", "Muda os números das bolhas."));
  // An override for a choice is its position, not its text: detectMode 1 in "Rastreio" picks
  // "Movimento", the second entry. Colours are separate per drawing, so "Constelação" paints the
  // lines pink and leaves its markers at the starting white.
  std::vector<LookDef> looks = {
      {"Rastreio",
       "Rastreio",
       "Caixas brancas em volta do que se move.",
       {{"boxOn", true}, {"boxColor", "#FFFFFF"}, {"boxWidth", 2}, {"detectMode", 1}, {"threshold", 0.3}}},
      {"Rastreio verde",
       "Rastreio",
       "Caixas e IDs em verde de terminal.",
       {{"boxOn", true}, {"boxColor", "#33FF66"}, {"textOn", true}, {"textColor", "#33FF66"}}},
      {"Constelação",
       "Constelação",
       "Centros ligados por linhas finas.",
       {{"markerOn", true}, {"linkOn", true}, {"linkColor", "#FF4FA8"}}},
      {"Vigilância",
       "Vigilância",
       "Fundo escurecido, caixas vermelhas.",
       {{"bgOn", true}, {"bgDim", 0.6}, {"boxOn", true}, {"boxColor", "#FF2020"}}},
  };
  return look_specs(
      "glomara",
      {"Detection", "Bounding Box", "Text", "Center Marker", "Connection Lines", "Background", "Range", "Look"}, cs,
      looks, few);
}

// Apart from the range there are no switches here: an effect is absent when its amount is 0, as
// snow, shake, bar and maskStrength start. A look therefore needs only the amount. Not everything
// starts at zero, though: lineStrength begins at 0.5, so a look that does not mention it still
// asks for scan lines.
OJson striamo_specs(bool few) {
  std::vector<Ctl> cs = {
      C("signal", "Sinal", "Signal", {"Antena", "Composto", "S-Video", "RGB"}, 3,
        "Antena borra e duplica; composto e S-Video borram a cor; RGB é limpo."),
      F("snow", "Chuvisco", "Signal", 0, 1, 0, 1, 0, "Chuvisco de sinal fraco por cima da imagem."),
      F("shake", "Tremor", "Sync", 0, 1, 0, 1, 0, "O quadro treme a cada quadro, sem sincronismo firme."),
      F("bar", "Barra de zumbido", "Sync", 0, 1, 0, 1, 0, "Uma faixa escura que sobe devagar pela tela."),
      F("roll", "Rolar", "Sync", -1, 1, -1, 1, 0, "O quadro rola na vertical (negativo: para cima)."),
      I("lineSpacing", "Espaço entre linhas (px)", "Scanlines", 2, 32, 2, 12, 3,
        "Distância entre as linhas de varredura."),
      F("lineStrength", "Força das linhas", "Scanlines", 0, 1, 0, 1, 0.5, "Quanto as linhas de varredura aparecem."),
      K("lineColor", "Cor das linhas", "Scanlines", "#000000", "Cor das linhas de varredura."),
      C("maskType", "Máscara", "Mask", {"Abertura", "Fenda", "Sombra"}, 0,
        "Grade de abertura, máscara de fenda ou máscara de sombra."),
      F("maskStrength", "Força da máscara", "Mask", 0, 1, 0, 1, 0, "Quanto a máscara de fósforo aparece."),
      F("curvature", "Curvatura", "Tube", 0, 1, 0, 1, 0, "Curva a imagem como a tela de um tubo."),
      F("glass", "Vidro", "Tube", 0, 1, 0, 1, 0, "Reflexo e leve desfoque do vidro da tela."),
      F("saturation", "Saturação", "Color", 0, 3, 0, 2, 1, "0 deixa a imagem em preto e branco; 1 como está."),
      K("tintColor", "Tingimento", "Color", "#FFFFFF", "A imagem é multiplicada por esta cor; branco não muda nada."),
  };
  cs = join(cs, range_controls());
  cs = join(cs, look_controls("Semente (chuvisco e tremor)", "Muda o sorteio do chuvisco e do tremor."));
  // "Tubo" differs from the plain starting values only by its curvature of 0.3; its three line
  // settings repeat the starts. The signal numbers are positions again, 0 for "Antena" and 3 for
  // "RGB".
  std::vector<LookDef> looks = {
      {"Tubo",
       "Tubo",
       "Televisor de tubo com linhas finas.",
       {{"lineSpacing", 3}, {"lineStrength", 0.5}, {"lineColor", "#000000"}, {"curvature", 0.3}}},
      {"Tubo antena",
       "Tubo",
       "Sinal de antena com chuvisco.",
       {{"signal", 0}, {"snow", 0.5}, {"lineSpacing", 4}, {"lineColor", "#101010"}}},
      {"Monitor RGB",
       "Monitor",
       "Monitor de estúdio, sinal limpo.",
       {{"signal", 3}, {"lineSpacing", 2}, {"lineStrength", 0.3}, {"lineColor", "#000000"}}},
      {"Fliperama",
       "Fliperama",
       "Máscara de fósforo forte e cor saturada.",
       {{"maskType", 1}, {"maskStrength", 0.8}, {"saturation", 1.6}, {"lineColor", "#200010"}}},
  };
  return look_specs("striamo", {"Signal", "Sync", "Scanlines", "Mask", "Tube", "Color", "Range", "Look"}, cs, looks,
                    few);
}

// Builds the one list with another shape: "presets" in place of "looks", each with an index and no
// profile, and "preset" instead of "look" inside the defaults. That is why it does not go through
// look_specs. It takes no few flag, so its three presets are always listed.
OJson datamosh_specs() {
  // Adds the scope number that only this tool's controls carry. It works on its own copy of the
  // control and touches only the fields, so scope shows up in the params list and not in the
  // defaults. In the table, the Transition rows use 2, the Spiral rows and the start and end
  // frames use 1, and the remaining rows use 3.
  auto S = [](Ctl c, int scope) {
    c.fields["scope"] = scope;
    return c;
  };
  // Intensity, mix and seed are rows of this table, under its own groups and with a scope. Joining
  // look_controls as the other tools do would list the same ids twice.
  std::vector<Ctl> cs = {
      S(F("cutPoint", "Ponto do corte", "Transition", 0, 1, 0, 1, 0.3,
          "Onde cai o corte dentro da transição (fração da transição)."),
        2),
      S(F("moshEnd", "Vorideze puro até", "Transition", 0, 1, 0, 1, 0.7,
          "Até onde vai o datamosh puro; depois o clipe B volta limpo aos poucos."),
        2),
      S(F("cutThreshold", "Sensibilidade ao corte", "Transition", 0, 1, 0, 1, 0.5,
          "Quanto uma mudança de cena dentro do trecho conta como corte, onde o datamosh se acende."),
        2),
      S(F("amount", "Quantidade", "Motion", 0, 1, 0, 1, 0.5,
          "Quantas vezes o quadro-chave é jogado fora: mais vezes, mais a imagem se arrasta."),
        3),
      S(F("motionStrength", "Força do movimento", "Motion", 0, 4, 0, 2, 1,
          "Exagera o que muda de um quadro para o outro; 1 deixa como está."),
        3),
      S(F("persistence", "Persistência", "Motion", 0, 1, 0, 1, 0.5,
          "Quanto o mesmo movimento se repete, arrastando os mesmos blocos."),
        3),
      S(F("feedback", "Feedback", "Motion", 0, 1, 0, 1, 0, "Eco dos quadros anteriores por cima do atual."), 3),
      S(I("frameHold", "Segurar quadros", "Motion", 0, 60, 0, 30, 0,
          "Repete o movimento de um quadro por este número de quadros a cada quadro-chave jogado fora."),
        3),
      S(I("blockSize", "Tamanho do bloco", "Motion", 2, 128, 4, 32, 16,
          "Tamanho dos blocos que se arrastam, em pixels."),
        3),
      S(F("hAmount", "Horizontal", "Axes & Waves", -1, 1, -1, 1, 0, "Onda que empurra a imagem para os lados."), 3),
      S(F("vAmount", "Vertical", "Axes & Waves", -1, 1, -1, 1, 0, "Onda que empurra a imagem para cima e para baixo."),
        3),
      S(F("xFreq", "Frequência X", "Axes & Waves", 0, 20, 0, 10, 2, "Quantas ondas horizontais cabem no quadro."), 3),
      S(F("yFreq", "Frequência Y", "Axes & Waves", 0, 20, 0, 10, 2, "Quantas ondas verticais cabem no quadro."), 3),
      S(F("phase", "Fase", "Axes & Waves", 0, 6.283, 0, 6.283, 0, "Ponto de partida das ondas."), 3),
      S(F("speed", "Velocidade", "Axes & Waves", -4, 4, -2, 2, 0, "Quanto as ondas andam por segundo."), 3),
      S(B("syncXY", "Sincronizar X e Y", "Axes & Waves", false,
          "A onda vertical segue a frequência e a fase da horizontal."),
        3),
      S(F("spiralCx", "Centro X", "Spiral", 0, 1, 0, 1, 0.5, "Centro da espiral na horizontal."), 1),
      S(F("spiralCy", "Centro Y", "Spiral", 0, 1, 0, 1, 0.5, "Centro da espiral na vertical."), 1),
      S(F("spiralRadius", "Raio", "Spiral", 0, 2, 0, 1, 0.5, "Alcance da espiral (fração da menor medida do quadro)."),
        1),
      S(F("spiralStrength", "Força do giro", "Spiral", -4, 4, -2, 2, 0, "Quanto a imagem gira perto do centro."), 1),
      S(F("spiralPull", "Puxão para o centro", "Spiral", 0, 1, 0, 1, 0, "Quanto a imagem é puxada para o centro."), 1),
      S(F("randomness", "Aleatoriedade", "Randomness", 0, 1, 0, 1, 0,
          "Sorteia onde o datamosh se acende e quanto se repete."),
        3),
      S(I("seed", "Semente", "Randomness", 0, 99999, 0, 9999, 1, "Muda o sorteio."), 3),
      S(I("startFrame", "Começa no quadro", "Timing", 0, 1000000, 0, 600, 0, "Primeiro quadro com o efeito."), 1),
      S(I("endFrame", "Termina no quadro", "Timing", 0, 1000000, 0, 600, 0, "Último quadro com o efeito."), 1),
      S(I("refresh", "Quadro-chave a cada", "Timing", 0, 600, 0, 120, 0,
          "Deixa um quadro-chave limpo a cada tantos quadros; 0 nunca limpa."),
        3),
      S(F("intensity", "Intensidade", "Output", 0, 1, 0, 1, 1, "0 deixa o vídeo original; 1 aplica o efeito inteiro."),
        3),
      S(F("mix", "Mistura", "Output", 0, 1, 0, 1, 0, "Devolve parte do original por cima do datamosh."), 3),
      S(I("quality", "Qualidade", "Output", 1, 100, 10, 100, 70, "Qualidade da compressão que o datamosh arrasta."), 3),
      S(F("glitchBias", "Viés do glitch", "Output", 0, 1, 0, 1, 0, "Separa as cores dos blocos arrastados."), 3),
  };
  // The index is written out because it is not the position in the list: "Derretido" comes first
  // and has index 2, while "Clássico" is second with index 0. Reordering the rows must leave each
  // index with its name.
  struct Def {
    int index;
    const char* name;
    const char* description;
    OJson overrides;
  } defs[] = {
      {2,
       "Derretido",
       "Blocos que escorrem devagar pelo quadro.",
       {{"persistence", 0.9}, {"blockSize", 16}, {"cutPoint", 0.25}, {"moshEnd", 0.75}}},
      {0,
       "Clássico",
       "O datamosh de sempre: movimento arrastando a imagem anterior.",
       {{"amount", 0.8}, {"persistence", 0.7}, {"blockSize", 8}, {"cutPoint", 0.3}, {"moshEnd", 0.6}}},
      {1,
       "Espiral",
       "O movimento gira em volta de um centro.",
       {{"spiralStrength", 1.5}, {"spiralRadius", 0.6}, {"blockSize", 12}, {"cutPoint", 0.2}, {"moshEnd", 0.7}}},
  };
  OJson presets = OJson::array();
  for (auto& d : defs) {
    OJson def;
    // The same text read_params builds from the slug "datamosh", so a preset's defaults are
    // accepted as parameters for this tool.
    def["format"] = "ovl-datamosh-preset";
    def["version"] = 1;
    def["preset"] = d.name;
    for (const auto& c : cs) {
      std::string id = c.fields["id"];
      // Both controls still appear in the params list with their bounds; only the defaults lack
      // them, so code that reads a preset cannot count on finding every listed id.
      if (id == "startFrame" || id == "endFrame") continue;  // the page keeps these apart
      def[id] = c.start;
    }
    // As with the looks, this has to follow the starting values to win over them. "Clássico"
    // raises amount from 0.5 to 0.8 and halves blockSize from 16 to 8, while quality keeps its
    // start of 70.
    for (auto& [k, v] : d.overrides.items()) def[k] = v;
    OJson preset;
    preset["index"] = d.index;
    preset["name"] = d.name;
    preset["description"] = d.description;
    preset["defaults"] = def;
    presets.push_back(preset);
  }
  OJson params = OJson::array();
  for (const auto& c : cs) params.push_back(c.fields);
  OJson out;
  // Plain strings instead of pairs, so the JSON library makes an array of them, the same form
  // look_specs gets from its vector of names.
  out["groups"] = {"Transition", "Motion", "Axes & Waves", "Spiral", "Randomness", "Timing", "Output"};
  out["params"] = params;
  out["presets"] = presets;
  return out;
}

}  // namespace

// Picks the list by slug, with the datamosh one as the fallback instead of an error. With the five
// slugs in the renderer's tool table, only "datamosh" gets that far. A new tool needs its own
// branch above the last line, or it would answer with the datamosh controls. The few flag has no
// effect on that fallback.
OJson specs_of(const std::string& slug, bool few) {
  if (slug == "kinetto") return kinetto_specs(few);
  if (slug == "tessaro") return tessaro_specs(few);
  if (slug == "glomara") return glomara_specs(few);
  if (slug == "striamo") return striamo_specs(few);
  return datamosh_specs();
}

}  // namespace fxp
