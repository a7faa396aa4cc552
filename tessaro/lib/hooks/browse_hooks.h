// The tabular components: the browse (lines of cells sent line by line) with
// its two variants, the grid (rows of cells) and the grid container. The
// hooks make cell texts and header images loadable by the browser, and the
// grid answers the server's question for its current column itself.
#pragma once

#include <cstdint>

#include "lib/hooks/browse_cells.h"
#include "lib/hooks/own_codes.h"

class MESSAGE_MS_SRVMETHODCALL;

extern const OwnCodes kBrowseCodes;
extern const OwnCodes kGridCodes;
extern const OwnCodes kGridContainerCodes;

class TCBrowseHook : public TOwnCodesHook {
 public:
  TCBrowseHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;

  BrowseColumns columns;

 protected:
  // The resource store's answer for an image name ("" without a store).
  ImageLookup images();
};

// Variants of the browse that behave as the browse does.
class TGetDadosHook : public TCBrowseHook {
 public:
  using TCBrowseHook::TCBrowseHook;
};
class TMSSelbrHook : public TCBrowseHook {
 public:
  using TCBrowseHook::TCBrowseHook;
};

class TGridHook : public TOwnCodesHook {
 public:
  TGridHook(uint16_t handle, TObjectHook* parent, TerminalMessageHook* terminal);
  using TOwnCodesHook::exec;
  int exec(TReceiveMessage* msg) override;
  // Only the browser's report of the current column stays here; every other
  // message goes to the server as it came, bounds and coordinates included.
  int before_send(TSendMessage* msg) override;
  int before_send(MESSAGE_MS_SRVMETHODCALL* msg) override;

  GridColumns columns;
};

using TGridContainerHook = TRowHook<kGridContainerCodes>;
