-- Runs Vudazeduraz.lua against a stand-in for DaVinci Resolve's scripting objects.
-- Usage: lua5.1 resolve_harness.lua <scenario.lua> <script.lua>
-- The scenario describes the project; every call that changes something is printed
-- as a CALL line, and the final state as PLACE / BIN / TIMELINE / ITEM lines.

local scenario = dofile(arg[1])
local scriptPath = arg[2]

local calls = {}
local function record(s) calls[#calls + 1] = s end
local function esc(s) return (tostring(s):gsub("\\", "\\\\"):gsub("\n", "\\n")) end

local allClips = {}

local Bin = {}
Bin.__index = Bin
local Clip = {}
Clip.__index = Clip

local function newBin(name, parent)
  return setmetatable({ name = name, parent = parent, clips = {}, bins = {} }, Bin)
end
function Bin:GetName() return self.name end
function Bin:GetClipList()
  local out = {}
  for i, c in ipairs(self.clips) do out[i] = c end
  return out
end
function Bin:GetSubFolderList()
  local out = {}
  for i, b in ipairs(self.bins) do out[i] = b end
  return out
end
function Bin:path()
  if not self.parent then return self.name end
  return self.parent:path() .. "/" .. self.name
end

function Clip:GetName() return self.name end
function Clip:GetUniqueId() return "id-" .. self.name end
function Clip:GetClipProperty(k)
  if k == "Type" then return self.type or "" end
  if k == "File Path" then return self.path or "" end
  if k == "Usage" then return self.usage or "0" end
  return ""
end
function Clip:GetClipColor() return self.color or "" end
function Clip:SetClipColor(c)
  record("SetClipColor " .. self.name .. " " .. c)
  self.color = c
  return true
end

local function build(desc, parent)
  local b = newBin(desc.name, parent)
  for _, c in ipairs(desc.clips or {}) do
    local clip = setmetatable({ name = c.name, type = c.type, path = c.path, usage = c.usage,
      color = c.color, bin = b }, Clip)
    b.clips[#b.clips + 1] = clip
    allClips[c.name] = clip
  end
  for _, s in ipairs(desc.bins or {}) do b.bins[#b.bins + 1] = build(s, b) end
  return b
end

local function removeFrom(t, v)
  for i, x in ipairs(t) do
    if x == v then table.remove(t, i) return end
  end
end

local project, pool, root
if scenario.project then
  root = build(scenario.project.root or { name = "Master" }, nil)
  pool = {}
  function pool:GetRootFolder() return root end
  function pool:AddSubFolder(parent, name)
    record("AddSubFolder " .. parent:path() .. " " .. name)
    local b = newBin(name, parent)
    parent.bins[#parent.bins + 1] = b
    return b
  end
  function pool:MoveClips(clips, target)
    local names = {}
    for i, c in ipairs(clips) do names[i] = c.name end
    record("MoveClips " .. target:path() .. " <- " .. table.concat(names, ","))
    if (scenario.failMove or {})[target.name] then return false end
    for _, c in ipairs(clips) do
      removeFrom(c.bin.clips, c)
      target.clips[#target.clips + 1] = c
      c.bin = target
    end
    return true
  end
  function pool:DeleteFolders(bins)
    local names = {}
    for i, b in ipairs(bins) do names[i] = b:path() end
    record("DeleteFolders " .. table.concat(names, ","))
    if scenario.failDelete then return false end
    if scenario.deleteNoop then return true end
    for _, b in ipairs(bins) do removeFrom(b.parent.bins, b) end
    return true
  end

  local timelines = {}
  for _, ts in ipairs(scenario.project.timelines or {}) do
    local tl = { name = ts.name, tracks = { video = {}, audio = {} } }
    for _, kind in ipairs({ "video", "audio" }) do
      for t, track in ipairs(ts[kind] or {}) do
        local items = {}
        for n, it in ipairs(track) do
          local item = { clip = it.clip, color = it.color or "", label = ts.name .. " " .. kind .. t .. "#" .. n }
          function item:GetMediaPoolItem()
            if self.clip then return allClips[self.clip] end
            return nil
          end
          function item:GetClipColor() return self.color end
          function item:SetClipColor(c)
            record("ItemColor " .. self.label .. " " .. c)
            self.color = c
            return true
          end
          items[n] = item
        end
        tl.tracks[kind][t] = items
      end
    end
    function tl:GetName() return self.name end
    function tl:SetName(n)
      record("SetName " .. self.name .. " -> " .. n)
      if scenario.refuseRename then return false end
      self.name = n
      return true
    end
    function tl:GetTrackCount(kind)
      if scenario.raise == "GetTrackCount" then error("falha do host", 0) end
      return #self.tracks[kind]
    end
    function tl:GetItemListInTrack(kind, i)
      local out = {}
      for n, it in ipairs(self.tracks[kind][i] or {}) do out[n] = it end
      return out
    end
    timelines[#timelines + 1] = tl
  end

  project = { timelines = timelines }
  function project:GetName() return scenario.project.name or "" end
  function project:GetMediaPool() return pool end
  function project:GetTimelineCount() return #self.timelines end
  function project:GetTimelineByIndex(i) return self.timelines[i] end
end

-- The window toolkit: widgets are plain records, the event loop plays the scenario's actions.
local ui
if scenario.ui then
  ui = {}
  local function widget(kind)
    return function(_, props)
      local w = { kind = kind }
      for k, v in pairs(props or {}) do w[k] = v end
      return w
    end
  end
  ui.CheckBox = widget("CheckBox")
  ui.Button = widget("Button")
  ui.Label = widget("Label")
  function ui:VGap(n) return { kind = "VGap", size = n } end
  function ui:VGroup(children) return { kind = "VGroup", children = children } end

  bmd = {}
  function bmd.UIDispatcher(u)
    assert(u == ui, "dispatcher built on another toolkit")
    local disp = { running = false }
    local win
    function disp:AddWindow(props, group)
      print("WINDOW " .. props.ID .. " title=" .. props.WindowTitle .. " geometry="
        .. table.concat(props.Geometry, ","))
      win = { props = props, items = {} }
      for _, w in ipairs(group.children) do
        print("WIDGET " .. w.kind .. " " .. (w.ID or "") .. " " .. esc(w.Text or w.size or "")
          .. (w.kind == "CheckBox" and (" checked=" .. tostring(w.Checked)) or ""))
        if w.ID then win.items[w.ID] = w end
      end
      win.On = setmetatable({}, { __index = function(t, k)
        local v = {}
        rawset(t, k, v)
        return v
      end })
      function win:GetItems() return self.items end
      function win:Show() print("SHOW") end
      function win:Hide() print("HIDE") end
      return win
    end
    function disp:RunLoop()
      for _, a in ipairs(scenario.ui.actions or {}) do
        if a[1] == "set" then
          win.items[a[2]].Checked = a[3]
        elseif a[1] == "click" then
          win.On[a[2]].Clicked({})
          print("STATUS " .. esc(win.items.status.Text))
        elseif a[1] == "close" then
          win.On[win.props.ID].Close({})
        end
      end
    end
    function disp:ExitLoop() print("EXITLOOP") end
    return disp
  end
end

local fusion = { data = {} }
for k, v in pairs(scenario.data or {}) do fusion.data[k] = v end
fusion.UIManager = ui
function fusion:GetData(k) return self.data[k] end
function fusion:SetData(k, v)
  record("SetData " .. k .. "=" .. tostring(v))
  self.data[k] = v
end

if scenario.hasResolve ~= false then
  resolve = {}
  function resolve:GetProjectManager()
    return { GetCurrentProject = function() return project end }
  end
  function resolve:Fusion() return fusion end
end

for _ = 1, (scenario.runs or 1) do dofile(scriptPath) end

for _, c in ipairs(calls) do print("CALL " .. c) end
if root then
  local function dump(b)
    for _, c in ipairs(b.clips) do print("PLACE " .. c.name .. "\t" .. b:path() .. "\t" .. (c.color or "")) end
    for _, s in ipairs(b.bins) do
      print("BIN " .. s:path())
      dump(s)
    end
  end
  dump(root)
  for _, tl in ipairs(project.timelines) do print("TIMELINE " .. tl.name) end
end
