--[[
Editor - Montar no DaVinci

Monta no DaVinci Resolve o último pacote gerado pelo Editor do Varnotto: um bin novo
com a timeline da edição, o LUT de cor de cada clipe, a mixagem numa faixa de áudio
própria e as legendas. Nada que já existe no projeto é alterado.

Como abrir: com um projeto aberto, use Workspace > Scripts > Edit > Editor - Montar no DaVinci.
]]

local SEP = package.config:sub(1, 1)

local function log(text)
  print("[Editor] " .. text)
end

local function env(name)
  local v = os.getenv(name)
  if v == nil or v == "" then return nil end
  return v
end

local function join(...)
  return table.concat({ ... }, SEP)
end

-- The maker's folder where the Varnotto leaves the pointer to the newest pack.
local function makerFolder()
  local appdata = env("APPDATA")
  if appdata then return join(appdata, "Ombrevale", "Editor") end
  return (env("HOME") or "") .. "/Library/Application Support/Ombrevale/Editor"
end

local function lutRoot()
  local programdata = env("PROGRAMDATA")
  if programdata then
    return join(programdata, "Blackmagic Design", "DaVinci Resolve", "Support", "LUT", "Ombrevale Editor")
  end
  return (env("HOME") or "") .. "/Library/Application Support/Blackmagic Design/DaVinci Resolve/LUT/Ombrevale Editor"
end

-- Runs a Lua file that may only build and return a value: it sees no globals
-- at all, so it cannot call into Resolve or the system.
local function loadValue(path)
  local chunk = loadfile(path)
  if not chunk then return nil end
  setfenv(chunk, {})
  local ok, value = pcall(chunk)
  if not ok then return nil end
  return value
end

local function readAll(path)
  local f = io.open(path, "rb")
  if not f then return nil end
  local data = f:read("*a")
  f:close()
  return data
end

local function writeAll(path, data)
  local f = io.open(path, "wb")
  if not f then return false end
  local ok = f:write(data)
  local closed = f:close()
  return ok ~= nil and closed ~= nil and closed ~= false
end

-- Letters, digits, "-", "_" and spaces stay; so do the bytes of non-ASCII
-- characters, so accented names keep their letters.
local function safeFolderName(name)
  return (name:gsub("[^%w%-_ \128-\255]", "_"))
end

local function fileName(path)
  local name = path:match("([^/\\]*)$") or ""
  if name == "" then return "look.cube" end
  return name
end

-- "look.cube" -> "look 2.cube"
local function numbered(name, n)
  local base, ext = name:match("^(.+)(%.[^.]*)$")
  if not base then return name .. " " .. n end
  return base .. " " .. n .. ext
end

local function sortedKeys(t)
  local keys = {}
  for k in pairs(t) do
    if type(k) == "string" then keys[#keys + 1] = k end
  end
  table.sort(keys)
  return keys
end

local function main()
  local resolve
  if type(Resolve) == "function" then
    resolve = Resolve()
  elseif bmd and bmd.scriptapp then
    resolve = bmd.scriptapp("Resolve")
  end
  if not resolve then
    log("abra pelo DaVinci Resolve (Workspace > Scripts)")
    return
  end

  local manifestPath = env("OVE_MANIFEST")
  if not manifestPath then
    local pointed = loadValue(join(makerFolder(), "ultima_montagem.lua"))
    if type(pointed) == "string" and pointed ~= "" then manifestPath = pointed end
  end
  if not manifestPath then
    log("nenhum pacote do Editor encontrado: gere um no Varnotto (Editor > Enviar ao DaVinci)")
    return
  end

  local manifest = loadValue(manifestPath)
  if type(manifest) ~= "table" then
    log("não consegui ler " .. manifestPath)
    return
  end

  local project = resolve:GetProjectManager():GetCurrentProject()
  if not project then
    log("abra um projeto antes")
    return
  end

  local pool = project:GetMediaPool()
  local root = pool:GetRootFolder()
  local taken = {}
  for _, sub in ipairs(root:GetSubFolderList() or {}) do taken[sub:GetName()] = true end
  local base = "Editor - " .. tostring(manifest.name or "")
  local binName = base
  local n = 2
  while taken[binName] do
    binName = base .. " " .. n
    n = n + 1
  end
  local bin = pool:AddSubFolder(root, binName)
  if bin then pool:SetCurrentFolder(bin) end

  local xml = tostring(manifest.xml or "")
  local timeline = pool:ImportTimelineFromFile(xml, { timelineName = binName, importSourceClips = true })
  if not timeline then
    log("o Resolve não aceitou a timeline (" .. xml .. ")")
    return
  end
  project:SetCurrentTimeline(timeline)

  -- LUTs: Resolve applies only LUTs under its own LUT folder that it has listed.
  local folder = lutRoot() .. SEP .. safeFolderName(binName)
  if bmd and bmd.createdir then
    bmd.createdir(lutRoot())
    bmd.createdir(folder)
  end
  local copies = {}    -- clip file name -> copied LUT
  local bySource = {}  -- LUT path -> its copy, so one LUT is copied once
  local used = {}      -- file names taken in the folder by this run
  local luts = type(manifest.luts) == "table" and manifest.luts or {}
  for _, clipName in ipairs(sortedKeys(luts)) do
    local source = luts[clipName]
    if type(source) == "string" then
      local copy = bySource[source]
      if not copy then
        local data = readAll(source)
        if data then
          -- Two LUTs of one file name from different folders must not share a copy.
          local name = fileName(source)
          local k = 2
          local candidate = name
          while used[candidate] do
            candidate = numbered(name, k)
            k = k + 1
          end
          local target = folder .. SEP .. candidate
          if writeAll(target, data) then
            used[candidate] = true
            bySource[source] = target
            copy = target
          end
        end
      end
      if copy then copies[clipName] = copy end
    end
  end
  project:RefreshLUTList()

  local clips, withLut = 0, 0
  for track = 1, timeline:GetTrackCount("video") do
    for _, item in ipairs(timeline:GetItemListInTrack("video", track) or {}) do
      clips = clips + 1
      local media = item:GetMediaPoolItem()
      local lut = media and copies[media:GetClipProperty("File Name")]
      if lut and item:SetLUT(1, lut) then withLut = withLut + 1 end
    end
  end

  local startFrame = timeline:GetStartFrame()

  local mix = false
  if type(manifest.wav) == "string" and manifest.wav ~= "" then
    local before = timeline:GetTrackCount("audio")
    local imported = pool:ImportMedia({ manifest.wav })
    if imported and imported[1] then
      timeline:AddTrack("audio", "stereo")
      local track = before + 1
      local placed = pool:AppendToTimeline({
        { mediaPoolItem = imported[1], trackIndex = track, recordFrame = startFrame, mediaType = 2 },
      })
      if placed and #placed > 0 then
        for i = 1, before do timeline:SetTrackEnable("audio", i, false) end
        timeline:SetTrackName("audio", track, "Editor - mixagem")
        mix = true
      end
    end
  end

  local subs = false
  if type(manifest.srt) == "string" and manifest.srt ~= "" then
    local imported = pool:ImportMedia({ manifest.srt })
    if imported and imported[1] then
      if timeline:GetTrackCount("subtitle") == 0 then timeline:AddTrack("subtitle") end
      -- No track index: with one, Resolve ignores the start frame and puts the
      -- captions after the end of the timeline.
      local placed = pool:AppendToTimeline({ { mediaPoolItem = imported[1], recordFrame = startFrame } })
      subs = placed ~= nil and #placed > 0
    end
  end

  local name = timeline:GetName()
  log('timeline "' .. name .. '": ' .. clips .. " clipes, " .. withLut .. " com LUT de cor, mixagem "
    .. (mix and "ok" or "não entrou") .. ", legendas " .. (subs and "ok" or "não entraram"))
  print("RESULT clips=" .. clips .. " luts=" .. withLut .. " mix=" .. tostring(mix) .. " subs=" .. tostring(subs)
    .. " timeline=" .. name)
end

main()
