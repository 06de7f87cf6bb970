#pragma once

// The manager's one server cache: the selection list's servers that are not
// live. The main window empties it when it goes.
//   MyDeviceServer *entry = globalServerCache().findServer(address);

class CServerCache;

CServerCache &globalServerCache();
