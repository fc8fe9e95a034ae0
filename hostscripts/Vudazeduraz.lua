--[[
Vudazeduraz 1.0.0 - organiza o projeto aberto no DaVinci Resolve com um clique.

Separa a mídia do Media Pool em bins numerados por tipo (01 Timelines ... 09 Faltando),
pinta os clipes por tipo no Media Pool e nas timelines, junta a mídia sem uso em
"99 Não usados", apaga bins vazios e, se você pedir, põe o nome do projeto nas timelines.
Nada é apagado do disco nem das timelines: só bins vazios saem do projeto.

Como abrir: com um projeto aberto no DaVinci Resolve, use Workspace > Scripts > Vudazeduraz.
]]

local VERSION = "1.0.0"
local UNUSED_BIN = "99 Não usados"
local MISSING_BIN = "09 Faltando"

-- Category order is the order of the bins, the counts and the summary.
local CATEGORIES = {
  { key = "timelines", bin = "01 Timelines", color = "Purple", noun = "timelines" },
  { key = "compounds", bin = "02 Compostos", color = "Violet", noun = "compostos" },
  { key = "video", bin = "03 Vídeo", color = "Blue", noun = "vídeos" },
  { key = "audio", bin = "04 Áudio", color = "Teal", noun = "áudios" },
  { key = "images", bin = "05 Imagens", color = "Apricot", noun = "imagens" },
  { key = "sequences", bin = "06 Sequências", color = "Navy", noun = "sequências" },
  { key = "graphics", bin = "07 Gráficos", color = "Orange", noun = "gráficos" },
  { key = "generated", bin = "08 Geradores e títulos", color = "Beige", noun = "geradores/títulos" },
  { key = "missing", bin = MISSING_BIN, color = "Pink", noun = "faltando" },
}
local CAT = {}
for _, c in ipairs(CATEGORIES) do CAT[c.key] = c end

local function set(list)
  local s = {}
  for _, v in ipairs(list) do s[v] = true end
  return s
end

local GRAPHICS = set({ "psd", "psb", "ai", "eps", "svg", "pdf" })
local IMAGES = set({ "png", "jpg", "jpeg", "tif", "tiff", "tga", "exr", "dpx", "bmp", "gif",
  "webp", "hdr", "cin", "heic", "avif", "dng" })

local OPTIONS = {
  { key = "folders", label = "Separar em bins por tipo", default = true },
  { key = "colors", label = "Cores por tipo no Media Pool", default = true },
  { key = "itemColors", label = "Cores nos clipes das timelines", default = true },
  { key = "unused", label = "Mídia sem uso em \"" .. UNUSED_BIN .. "\"", default = true },
  { key = "removeEmpty", label = "Apagar bins vazios", default = true },
  { key = "prefix", label = "Nome do projeto nas timelines", default = false },
}

local function startsWith(s, head)
  return s:sub(1, #head) == head
end

local function canOpen(path)
  local f = io.open(path, "rb")
  if f then
    f:close()
    return true
  end
  return false
end

local function prop(clip, name)
  local v = clip:GetClipProperty(name)
  if type(v) ~= "string" then return "" end
  return v
end

local function categoryOf(clip)
  local ctype = prop(clip, "Type")
  local path = prop(clip, "File Path")
  if ctype == "Timeline" then return "timelines" end
  if ctype == "Compound" or ctype == "Multicam" or ctype:find("Fusion", 1, true) then
    return "compounds"
  end
  if ctype == "Generator" or ctype == "Subtitle" or ctype:find("Title", 1, true) then
    return "generated"
  end
  if path == "" then return "generated" end
  -- An image sequence shows its frame range in brackets: name_[0001-0240].exr
  local isSeq = path:find("%[%d+%-%d+%]") ~= nil
  local probe = path
  if isSeq then probe = (path:gsub("%[[^%]]*%]", "0")) end
  local ext = string.lower(probe:match("%.(%w+)$") or "")
  if not isSeq and not canOpen(path) then return "missing" end
  if GRAPHICS[ext] then return "graphics" end
  if isSeq then return "sequences" end
  if ctype == "Audio" then return "audio" end
  if ctype == "Still" or IMAGES[ext] then return "images" end
  return "video"
end

local function list(t)
  if type(t) ~= "table" then return {} end
  return t
end

local function walk(folder, depth, clips, bins)
  for _, clip in ipairs(list(folder:GetClipList())) do
    clips[#clips + 1] = { clip = clip, bin = folder, depth = depth }
  end
  for _, sub in ipairs(list(folder:GetSubFolderList())) do
    bins[#bins + 1] = sub
    walk(sub, depth + 1, clips, bins)
  end
end

local function rootBin(pool, root, name)
  for _, sub in ipairs(list(root:GetSubFolderList())) do
    if sub:GetName() == name then return sub end
  end
  return pool:AddSubFolder(root, name)
end

local function organize(host, opts)
  local pm = host:GetProjectManager()
  local project = pm and pm:GetCurrentProject()
  if not project then return nil, "nenhum projeto aberto" end
  local pool = project:GetMediaPool()
  local root = pool:GetRootFolder()
  local r = { moved = 0, colored = 0, items = 0, unused = 0, removed = 0, renamed = 0,
    missing = 0, counts = {} }

  local clips, bins = {}, {}
  walk(root, 0, clips, bins)

  local moves = {}
  for _, e in ipairs(clips) do
    local key = categoryOf(e.clip)
    local cat = CAT[key]
    r.counts[key] = (r.counts[key] or 0) + 1
    if key == "missing" then r.missing = r.missing + 1 end
    local unused = opts.unused and key ~= "timelines" and key ~= "missing"
      and prop(e.clip, "Usage") == "0"
    if unused then r.unused = r.unused + 1 end
    if opts.colors and e.clip:GetClipColor() ~= cat.color then
      if e.clip:SetClipColor(cat.color) then r.colored = r.colored + 1 end
    end
    if opts.folders then
      local dest = cat.bin
      if unused then dest = UNUSED_BIN end
      -- Only a bin directly under the root counts as already sorted.
      if not (e.depth == 1 and e.bin:GetName() == dest) then
        moves[dest] = moves[dest] or {}
        table.insert(moves[dest], e.clip)
      end
    end
  end

  if opts.folders then
    local order = {}
    for _, c in ipairs(CATEGORIES) do order[#order + 1] = c.bin end
    order[#order + 1] = UNUSED_BIN
    for _, dest in ipairs(order) do
      local group = moves[dest]
      if group then
        local bin = rootBin(pool, root, dest)
        if bin and pool:MoveClips(group, bin) then r.moved = r.moved + #group end
      end
    end
  end

  local pname = project:GetName() or ""
  local known = {}
  local function itemCategory(mpi)
    if not mpi then return "generated" end
    local id = mpi.GetUniqueId and mpi:GetUniqueId()
    if id and known[id] then return known[id] end
    local key = categoryOf(mpi)
    if id then known[id] = key end
    return key
  end
  for i = 1, (project:GetTimelineCount() or 0) do
    local tl = project:GetTimelineByIndex(i)
    if tl then
      if opts.itemColors then
        for _, kind in ipairs({ "video", "audio" }) do
          for t = 1, (tl:GetTrackCount(kind) or 0) do
            for _, item in ipairs(list(tl:GetItemListInTrack(kind, t))) do
              local color = CAT[itemCategory(item:GetMediaPoolItem())].color
              if item:GetClipColor() ~= color and item:SetClipColor(color) then
                r.items = r.items + 1
              end
            end
          end
        end
      end
      if opts.prefix and pname ~= "" then
        local head = pname .. " - "
        local name = tl:GetName() or ""
        if not startsWith(name, head) and tl:SetName(head .. name) then
          r.renamed = r.renamed + 1
        end
      end
    end
  end

  if opts.removeEmpty then
    -- Deleting a bin can leave its parent empty, so go again; the bound keeps a host
    -- that reports success without deleting from holding us here forever.
    local passes = #bins + 1
    while passes > 0 do
      passes = passes - 1
      local all = {}
      walk(root, 0, {}, all)
      local empty = {}
      for _, b in ipairs(all) do
        if #list(b:GetClipList()) == 0 and #list(b:GetSubFolderList()) == 0 then
          empty[#empty + 1] = b
        end
      end
      if #empty == 0 or not pool:DeleteFolders(empty) then break end
      r.removed = r.removed + #empty
    end
  end
  return r
end

local function summary(r)
  local lines = { "Projeto organizado." }
  local parts = {}
  for _, c in ipairs(CATEGORIES) do
    local n = r.counts[c.key]
    if n and n > 0 then parts[#parts + 1] = n .. " " .. c.noun end
  end
  if #parts > 0 then lines[#lines + 1] = table.concat(parts, ", ") .. "." end
  lines[#lines + 1] = r.moved .. " clipes movidos, " .. r.colored .. " com cor nova no Media Pool e "
    .. r.items .. " nas timelines."
  if r.unused > 0 then
    lines[#lines + 1] = r.unused .. " sem uso foram para \"" .. UNUSED_BIN .. "\" (nada foi apagado)."
  end
  if r.missing > 0 then
    lines[#lines + 1] = r.missing .. " arquivos faltando estão em \"" .. MISSING_BIN .. "\"."
  end
  if r.renamed > 0 then lines[#lines + 1] = r.renamed .. " timelines com o nome do projeto." end
  if r.removed > 0 then lines[#lines + 1] = r.removed .. " bins vazios apagados." end
  return table.concat(lines, "\n")
end

local function defaults()
  local opts = {}
  for _, o in ipairs(OPTIONS) do opts[o.key] = o.default end
  return opts
end

local function loadOptions(fusion)
  local opts = defaults()
  if not fusion then return opts end
  for _, o in ipairs(OPTIONS) do
    local v = fusion:GetData("Vudazeduraz." .. o.key)
    if v == "1" then opts[o.key] = true elseif v == "0" then opts[o.key] = false end
  end
  return opts
end

local function saveOptions(fusion, opts)
  if not fusion then return end
  for _, o in ipairs(OPTIONS) do
    fusion:SetData("Vudazeduraz." .. o.key, opts[o.key] and "1" or "0")
  end
end

local host = resolve
if not host and type(Resolve) == "function" then
  local ok, h = pcall(Resolve)
  if ok then host = h end
end
if not host then
  print("Vudazeduraz: abra pelo DaVinci Resolve (Workspace > Scripts).")
  return
end

-- Automated runs: OVE_OPTS names the options to turn on; everything goes to stdout.
local envOpts = os.getenv("OVE_OPTS")
if envOpts then
  local opts = {}
  for w in envOpts:gmatch("%a+") do opts[w] = true end
  local ok, r, err = pcall(organize, host, opts)
  if not ok then
    print("ERRO: " .. tostring(r))
  elseif not r then
    print("ERRO: " .. tostring(err))
  else
    print("RESULT moved=" .. r.moved .. " colored=" .. r.colored .. " items=" .. r.items
      .. " unused=" .. r.unused .. " removed=" .. r.removed .. " renamed=" .. r.renamed
      .. " missing=" .. r.missing)
    for _, c in ipairs(CATEGORIES) do
      if r.counts[c.key] then print("COUNT " .. c.key .. "=" .. r.counts[c.key]) end
    end
  end
  return
end

local fusion, ui, disp
do
  local ok, f = pcall(function() return host:Fusion() end)
  if ok then fusion = f end
  if fusion then ui = fusion.UIManager end
  if ui and type(bmd) == "table" and bmd.UIDispatcher then disp = bmd.UIDispatcher(ui) end
end

if not disp then
  local ok, r, err = pcall(organize, host, defaults())
  if not ok then
    print("Vudazeduraz: " .. tostring(r))
  elseif not r then
    print("Vudazeduraz: " .. tostring(err))
  else
    print(summary(r))
  end
  return
end

local stored = loadOptions(fusion)
local rows = {}
for _, o in ipairs(OPTIONS) do
  rows[#rows + 1] = ui:CheckBox({ ID = o.key, Text = o.label, Checked = stored[o.key] })
end
rows[#rows + 1] = ui:VGap(6)
rows[#rows + 1] = ui:Button({ ID = "organize", Text = "Organizar projeto" })
rows[#rows + 1] = ui:Label({ ID = "status", WordWrap = true,
  Text = "Nada é apagado do disco nem das timelines · v" .. VERSION })

local win = disp:AddWindow({ ID = "Vudazeduraz", WindowTitle = "Vudazeduraz",
  Geometry = { 200, 200, 380, 300 } }, ui:VGroup(rows))
local items = win:GetItems()

function win.On.Vudazeduraz.Close(ev)
  disp:ExitLoop()
end

function win.On.organize.Clicked(ev)
  local opts = {}
  for _, o in ipairs(OPTIONS) do opts[o.key] = items[o.key].Checked and true or false end
  saveOptions(fusion, opts)
  items.status.Text = "Organizando…"
  local ok, r, err = pcall(organize, host, opts)
  if not ok then
    items.status.Text = "Não consegui organizar: " .. tostring(r)
  elseif not r then
    items.status.Text = "Vudazeduraz: " .. tostring(err)
  else
    items.status.Text = summary(r)
  end
end

win:Show()
disp:RunLoop()
win:Hide()
