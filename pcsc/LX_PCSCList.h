// The resource manager's reader list, the one query of it that the reader manager and the
// monitor's plug-and-play check share.
#pragma once

#include <vector>

#include "pcsc/LX_PCSCDef.h"
#include "pcsc/LX_PCSCRaw.h"
#include "tools/LX_Tools.h"

namespace kx {

// Keeps its buffer from one query to the next, so a list that fits costs one call instead of a
// size query and a fill. Belongs to one thread.
class TReaderListQuery {
 public:
  // SCARD_S_SUCCESS with the attached readers in Names, split as MultiStringToList splits, each
  // in both its forms; else the resource manager's failure (SCARD_E_NO_READERS_AVAILABLE when
  // none is attached) with Names empty. A size beyond any reader list is a failed call
  // (CheckedListLength).
  TPcscResult Query(const TPCSCRaw &PCSCRaw, TPcscHandle hContext, TReaderNames &Names);

 private:
  TPcscText FBuffer = TPcscText(READER_LIST_BUFFER_LENGTH, TPcscChar(0));
};

}  // namespace kx
