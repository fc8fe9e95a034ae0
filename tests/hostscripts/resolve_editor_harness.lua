-- Runs the editor's assembly script against a stand-in for DaVinci Resolve's
-- scripting objects. Usage: lua5.1 resolve_editor_harness.lua <scenario.lua> <script.lua>
-- Every call that changes something is printed at once as a CALL line (so it
-- interleaves with the script's own output); the objects offer only the members
-- the script may use, and any other member access is an error.

local scenario = dofile(arg[1])
local scriptPath = arg[2]

local function show(v)
  if type(v) ~= "table" then return tostring(v) end
  if rawget(v, "label") then return rawget(v, "label") end
  local keys = {}
  for k in pairs(v) do keys[#keys + 1] = k end
  table.sort(keys, function(a, b) return tostring(a) < tostring(b) end)
  local parts = {}
  for _, k in ipairs(keys) do parts[#parts + 1] = tostring(k) .. "=" .. show(v[k]) end
  return "{" .. table.concat(parts, ",") .. "}"
end

local function call(name, ...)
  local parts = { name }
  for i = 1, select("#", ...) do parts[#parts + 1] = show((select(i, ...))) end
  print("CALL " .. table.concat(parts, " "))
end

-- An object whose unknown members are errors, so a misspelt host call fails.
local function strict(kind, members)
  return setmetatable(members, {
    __index = function(_, k) error(kind .. " has no member " .. tostring(k), 2) end,
  })
end

local function exists(path)
  local f = io.open(path, "rb")
  if f then f:close() return true end
  return false
end

-- The timeline an import makes: from the scenario, or (fromXml) read from the imported FCP7 XML
-- (each <track> under <video> with the <name> of every <file> in its clip items; a file given
-- again as <file id="..."/> is the one described in full under that id before).
local function tracksFromXml(path)
  local f = assert(io.open(path, "rb"))
  local xml = f:read("*a")
  f:close()
  -- A file's description holds media of its own (<video>, <audio>): read the names, then leave
  -- every file as its reference so only the sequence's tracks remain.
  local files = {}
  for id, body in xml:gmatch('<file id="([^"]*)">(.-)</file>') do files[id] = body:match("<name>(.-)</name>") end
  xml = xml:gsub('<file id="([^"]*)">.-</file>', '<file id="%1"/>')
  local video = xml:match("<video>(.-)</video>") or ""
  local tracks = {}
  for track in video:gmatch("<track>(.-)</track>") do
    local names = {}
    for item in track:gmatch("<clipitem[^>]*>(.-)</clipitem>") do
      local ref = item:match('<file id="([^"]*)"%s*/>')
      names[#names + 1] = ref and files[ref] or false
    end
    tracks[#tracks + 1] = names
  end
  return tracks
end

local function mediaItem(fileName, label)
  return strict("MediaPoolItem", {
    label = label,
    GetClipProperty = function(self, key)
      if key ~= "File Name" then error("unexpected clip property " .. tostring(key)) end
      return fileName or ""
    end,
  })
end

local function newTimeline(name, layout, xmlPath)
  local tl = { name = name, video = {}, audio = layout.audio or 1, subtitle = layout.subtitle or 0 }
  local videoTracks = layout.video or {}
  if layout.fromXml then videoTracks = tracksFromXml(xmlPath) end
  for t, names in ipairs(videoTracks) do
    local items = {}
    for n, fileName in ipairs(names) do
      local label = "v" .. t .. "#" .. n
      local media = fileName and mediaItem(fileName, fileName) or nil
      items[n] = strict("TimelineItem", {
        label = label,
        GetMediaPoolItem = function() return media end,
        SetLUT = function(self, node, path)
          call("SetLUT", label, node, path)
          return not (scenario.refuseLut or {})[fileName or ""]
        end,
      })
    end
    tl.video[t] = items
  end
  return strict("Timeline", {
    label = "timeline",
    GetName = function() return tl.name end,
    GetStartFrame = function() return scenario.startFrame or 86400 end,
    GetTrackCount = function(self, kind)
      if kind == "video" then return #tl.video end
      if kind == "audio" then return tl.audio end
      if kind == "subtitle" then return tl.subtitle end
      error("unknown track kind " .. tostring(kind))
    end,
    GetItemListInTrack = function(self, kind, i)
      if kind ~= "video" then error("items asked of a " .. tostring(kind) .. " track") end
      local out = {}
      for n, it in ipairs(tl.video[i] or {}) do out[n] = it end
      return out
    end,
    AddTrack = function(self, kind, sub)
      call("AddTrack", kind, sub)
      if kind == "audio" then tl.audio = tl.audio + 1
      elseif kind == "subtitle" then tl.subtitle = tl.subtitle + 1
      else error("unexpected track kind " .. tostring(kind)) end
      return true
    end,
    SetTrackEnable = function(self, kind, i, on)
      call("SetTrackEnable", kind, i, on)
      return true
    end,
    SetTrackName = function(self, kind, i, n)
      call("SetTrackName", kind, i, n)
      return true
    end,
    _state = tl,
  })
end

local project
if scenario.project ~= false then
  local bins = {}
  for i, name in ipairs(scenario.bins or {}) do
    bins[i] = strict("Folder", { label = name, GetName = function() return name end })
  end
  local root = strict("Folder", {
    label = "Master",
    GetName = function() return "Master" end,
    GetSubFolderList = function()
      local out = {}
      for i, b in ipairs(bins) do out[i] = b end
      return out
    end,
  })
  local timeline
  local pool = strict("MediaPool", {
    GetRootFolder = function() return root end,
    AddSubFolder = function(self, parent, name)
      call("AddSubFolder", parent, name)
      local b = strict("Folder", { label = name, GetName = function() return name end })
      bins[#bins + 1] = b
      return b
    end,
    SetCurrentFolder = function(self, folder)
      call("SetCurrentFolder", folder)
      return true
    end,
    ImportTimelineFromFile = function(self, path, opts)
      call("ImportTimelineFromFile", path, opts)
      if scenario.refuseTimeline or not exists(path) then return nil end
      timeline = newTimeline(opts.timelineName, scenario.timeline or {}, path)
      return timeline
    end,
    ImportMedia = function(self, paths)
      call("ImportMedia", table.concat(paths, ";"))
      local out = {}
      for _, p in ipairs(paths) do
        if exists(p) and not (scenario.refuseImport or {})[p:match("[^/]*$")] then
          out[#out + 1] = mediaItem(p:match("[^/]*$"), p:match("[^/]*$"))
        end
      end
      return out
    end,
    AppendToTimeline = function(self, infos)
      local out = {}
      for _, info in ipairs(infos) do
        call("AppendToTimeline", info)
        local ok = not scenario.refuseAppend
        if info.trackIndex and info.trackIndex > timeline._state.audio then ok = false end
        if ok then out[#out + 1] = strict("TimelineItem", { label = "placed" }) end
      end
      return out
    end,
  })
  project = strict("Project", {
    label = "project",
    GetMediaPool = function() return pool end,
    SetCurrentTimeline = function(self, tl)
      call("SetCurrentTimeline", tl)
      return true
    end,
    RefreshLUTList = function()
      call("RefreshLUTList")
      return true
    end,
  })
end

local resolveObj = strict("Resolve", {
  GetProjectManager = function()
    return strict("ProjectManager", { GetCurrentProject = function() return project end })
  end,
})

if scenario.resolve == "function" or scenario.resolve == nil then
  function Resolve() return resolveObj end
end
if scenario.bmd ~= false then
  bmd = {}
  if scenario.resolve == "bmd" then
    function bmd.scriptapp(name)
      if name ~= "Resolve" then error("scriptapp of " .. tostring(name)) end
      return resolveObj
    end
  end
  if scenario.createdir ~= false then
    function bmd.createdir(path)
      call("createdir", path)
      os.execute("mkdir -p '" .. path:gsub("'", "'\\''") .. "'")
      return true
    end
  end
end

dofile(scriptPath)
