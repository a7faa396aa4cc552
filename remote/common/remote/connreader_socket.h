// The field reader of an open connection: it reads from the message manager's
// received message and writes into its outgoing message, both TMsgPack
// streams whose first 4 bytes are the header; fields start after it.
#pragma once

#include "lib_comm/msgpack.h"
#include "remote/connreader.h"
#include "remote/connsocket.h"

class TConnectionSocketReader : public TMemoryConnectionReader {
 public:
  TConnectionSocketReader(TMsgPack* writeStream, TMsgPack* readStream)
      : TMemoryConnectionReader(readStream, writeStream) {}
  ~TConnectionSocketReader() override = default;

  // A stream is never read from the connection.
  void read_TMemoryStream(TMemoryStream& v, int pos, unsigned char required) override;
};
