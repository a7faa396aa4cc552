// Translation of typical server messages from the application-server stream
// to the browser forms: each message is made by the receive factory, read
// from its field bytes, written by the terminal's writer and deleted; a batch
// ends as a terminal's flush does (the binary frames taken, the JSON array
// printed). Items per second are messages per second on one core.
#include <benchmark/benchmark.h>

#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "lib/codec/buffer_writer.h"
#include "lib/codec/json_writer.h"
#include "lib_base/memstream.h"
#include "remote/connreader.h"
#include "remote/message.h"

namespace {

struct Wire {
  std::string s;
  Wire& u8(unsigned v) { s += static_cast<char>(v); return *this; }
  Wire& u16(unsigned v) { return u8(v & 0xFF).u8(v >> 8); }
  Wire& i32(int32_t v) { s.append(reinterpret_cast<const char*>(&v), 4); return *this; }
  Wire& dbl(double v) { s.append(reinterpret_cast<const char*>(&v), 8); return *this; }
  Wire& z(const std::string& t) { s += t; s += '\0'; return *this; }
};

struct ServerMessage {
  uint16_t comp, code;
  std::string fields;
};

// A dialog with its gets and buttons, created and configured.
std::vector<ServerMessage> dialog() {
  std::vector<ServerMessage> b;
  b.push_back({1, 0x0207, Wire().u16(10).u16(1).s});                    // MS_CREATEDIALOG
  b.push_back({10, 0x00C6, Wire().u8(1).u16(0).u16(0).u16(640).u16(480).s});  // MS_SETBOUNDS
  b.push_back({10, 0x00F2, Wire().z("Cadastro de clientes").s});        // MS_SETTEXT
  b.push_back({10, 0x00D9, Wire().z("Arial").u16(12).u16(0).u8(0).u8(0).u8(0).s});  // MS_SETFONT
  for (unsigned i = 0; i < 6; ++i) {
    const uint16_t id = static_cast<uint16_t>(20 + i);
    b.push_back({10, 0x0045, Wire().u16(id + 100).u16(10).s});          // MS_CREATESAY
    b.push_back({static_cast<uint16_t>(id + 100), 0x00F2, Wire().z("C\xF3" "digo do cliente:").s});
    b.push_back({10, 0x002F, Wire().u16(id).u16(10).s});                // MS_CREATEGET
    b.push_back({id, 0x00C6, Wire().u8(1).u16(10).u16(static_cast<uint16_t>(30 * i)).u16(200).u16(22).s});
    b.push_back({id, 0x00EB, Wire().z("@!").s});                        // MS_SETPICTURE
    b.push_back({id, 0x00CD, Wire().i32(1).i32(0xFFFFFF).s});           // MS_SETCOLOR
    b.push_back({id, 0x0084, Wire().u8(1).s});                          // MS_HASSRVCHANGE
    b.push_back({id, 0x0135, Wire().u8('C').z("000123").s});            // MS_UPDATECLIENTVALUE
  }
  b.push_back({10, 0x0028, Wire().u16(40).u16(10).s});                  // MS_CREATEBUTTON
  b.push_back({40, 0x00F2, Wire().z("Confirmar").s});
  b.push_back({10, 0x00F8, Wire().i32(1).s});                           // MS_SHOWWINDOW
  return b;
}

// A grid filled row by row: one GUI command per row carrying its cells.
std::vector<ServerMessage> gridFill() {
  std::vector<ServerMessage> b;
  for (int row = 0; row < 20; ++row) {
    Wire w;
    w.i32(50).i32(7).i32(8);  // handle, command, 8 cells
    w.u8('N').dbl(row);
    w.u8('C').z("Produto " + std::to_string(row));
    w.u8('C').z("Unidade");
    w.u8('N').dbl(12.5 * row);
    w.u8('N').dbl(3);
    w.u8('D').dbl(45000 + row);
    w.u8('L').u8(row & 1);
    w.u8('C').z("Observa\xE7\xE3o da linha");
    b.push_back({50, 0x03D7, w.s});  // MS_GUICOMMAND
  }
  return b;
}

std::vector<ServerMessage> messageBox() {
  return {{1, 0x809C, Wire().z("Deseja gravar as altera\xE7\xF5" "es?").z("Aten\xE7\xE3o").i32(0x24).s}};
}

struct Batch {
  explicit Batch(std::vector<ServerMessage> m) : messages(std::move(m)), streams(messages.size()) {
    for (size_t i = 0; i < messages.size(); ++i) {
      streams[i].Write(messages[i].fields.data(), static_cast<uint32_t>(messages[i].fields.size()), -1);
    }
  }
  std::vector<ServerMessage> messages;
  std::vector<TMemoryStream> streams;
};

template <class Writer, class Flush>
void translate(benchmark::State& state, const Batch& batch, Writer& writer, Flush flush) {
  TMemoryConnectionReader reader(nullptr, nullptr);
  auto& streams = const_cast<std::vector<TMemoryStream>&>(batch.streams);
  for (auto _ : state) {
    for (size_t i = 0; i < batch.messages.size(); ++i) {
      streams[i].Position(0);
      reader.setIncoming(&streams[i]);
      std::unique_ptr<TReceiveMessage> m(
          TReceiveMessage::CreateMessage(batch.messages[i].comp, batch.messages[i].code, &reader));
      writer.write_message(m.get());
    }
    flush();
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * batch.messages.size()));
}

void toBinary(benchmark::State& state, std::vector<ServerMessage> (*make)()) {
  const Batch batch(make());
  BufferWriter writer("ISO-8859-1");
  std::vector<char> out;
  translate(state, batch, writer, [&] {
    out.clear();
    writer.getMessageBuffer(&out);
    benchmark::DoNotOptimize(out.data());
    writer.clear();
  });
}

void toJson(benchmark::State& state, std::vector<ServerMessage> (*make)()) {
  const Batch batch(make());
  JSON_Writer writer("ISO-8859-1");
  translate(state, batch, writer, [&] {
    std::string text = writer.get_response();
    benchmark::DoNotOptimize(text.data());
    writer.clear();
  });
}

}  // namespace

BENCHMARK_CAPTURE(toBinary, dialog, dialog);
BENCHMARK_CAPTURE(toJson, dialog, dialog);
BENCHMARK_CAPTURE(toBinary, grid_fill, gridFill);
BENCHMARK_CAPTURE(toJson, grid_fill, gridFill);
BENCHMARK_CAPTURE(toBinary, message_box, messageBox);
BENCHMARK_CAPTURE(toJson, message_box, messageBox);

// The JSON objects alone, without printing the array: how much of the JSON
// form's cost is the printing.
void toJsonTree(benchmark::State& state, std::vector<ServerMessage> (*make)()) {
  const Batch batch(make());
  JSON_Writer writer("ISO-8859-1");
  translate(state, batch, writer, [&] { writer.clear(); });
}
BENCHMARK_CAPTURE(toJsonTree, dialog, dialog);
BENCHMARK_CAPTURE(toJsonTree, grid_fill, gridFill);

BENCHMARK_MAIN();
