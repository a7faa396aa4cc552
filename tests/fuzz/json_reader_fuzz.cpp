// libFuzzer target: JSON browser messages read by JSON_Reader into message
// classes of the catalogue, or into a synthetic list of any field types (whose
// keys are the type names).
#include <cjson/cJSON.h>

#include "codec_fuzz_common.h"
#include "lib/codec/json_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const fuzz::Header h = fuzz::header(data, size);
  if (h.used == 0) return 0;
  cJSON* tree = cJSON_ParseWithLength(reinterpret_cast<const char*>(data + h.used), size - h.used);
  if (tree == nullptr) return 0;
  struct Free {
    cJSON* t;
    ~Free() { cJSON_Delete(t); }
  } release{tree};
  JSON_Reader reader(tree, (data[0] & 4) != 0 ? "CP1251" : "ISO-8859-1", (data[0] & 8) != 0);
  if (h.synthetic) {
    auto values = std::make_unique<fuzz::AllTypes>();
    const orh::codec::Side side{h.fields, h.count, 0};
    if (!fuzz::guarded([&] { orh::codec::readJson(values.get(), side, &reader); })) return 0;
    fuzz::writeOut([&](TConnectionReader* c) { orh::codec::writeConn(values.get(), side, c); },
                   [&](BufferWriter* w) { orh::codec::writeBuffer(values.get(), side, w); },
                   [&](JSON_Writer*) {});
    return 0;
  }
  std::unique_ptr<TMessage> m(fuzz::makeMessage(h));
  if (m == nullptr) return 0;
  if (!fuzz::guarded([&] { m->read_json(&reader); })) return 0;
  fuzz::writeOut([&](TConnectionReader* c) { m->write_conn(c); }, [&](BufferWriter* w) { w->write_message(m.get()); },
                 [&](JSON_Writer* w) { w->write_message(m.get()); });
  return 0;
}
