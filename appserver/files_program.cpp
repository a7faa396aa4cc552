// The stand-in's program "files": it sends an image and a style sheet, names
// the image for the page, writes a report file on the client's side through
// file handles and asks for that file to be shown to the user. Each answer
// the client gives is reported.
#include <string>

#include "standin.h"

namespace appserver {

namespace {

constexpr uint16_t kSendBmpBuffer = 0x00BB;   // MS_SENDBMPBUFFER
constexpr uint16_t kSetImgDict = 0x03F1;      // MS_SETIMGDICT
constexpr uint16_t kSetCss = 0x03D3;          // MS_SETCSS
constexpr uint16_t kFileCreate = 0x8159;      // MS_FILECREATE
constexpr uint16_t kFileWrite = 0x8164;       // MS_FILEWRITE
constexpr uint16_t kFileClose = 0x8157;       // MS_FILECLOSE
constexpr uint16_t kSendFile = 0x845E;        // MS_SENDFILETOREMOTEHTML
constexpr uint16_t kCreateDialog = 0x0207;    // MS_CREATEDIALOG
constexpr uint16_t kShow = 0x00F7;            // MS_SHOW
constexpr uint16_t kRemoteStarted = 0x823E;   // MS_REMOTESTARTED
constexpr uint16_t kDialog = 2;

// A 2 x 2 RGB picture: red, green, blue and white.
const unsigned char kPicture[] = {
    0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A, 0x00, 0x00, 0x00, 0x0D, 0x49, 0x48, 0x44, 0x52, 0x00, 0x00, 0x00,
    0x02, 0x00, 0x00, 0x00, 0x02, 0x08, 0x02, 0x00, 0x00, 0x00, 0xFD, 0xD4, 0x9A, 0x73, 0x00, 0x00, 0x00, 0x12, 0x49,
    0x44, 0x41, 0x54, 0x78, 0x9C, 0x63, 0xF8, 0xCF, 0xC0, 0xC0, 0x00, 0xC2, 0x0C, 0xFF, 0x81, 0x00, 0x00, 0x1F, 0xEE,
    0x05, 0xFB, 0x0B, 0xD9, 0x68, 0x8B, 0x00, 0x00, 0x00, 0x00, 0x49, 0x45, 0x4E, 0x44, 0xAE, 0x42, 0x60, 0x82};

// Reads a little-endian number from the front of a reply: 05 01 00 00 gives 261. Fewer than four
// bytes give 0, so a short reply cannot cause a read past its end.
uint32_t U32(const Bytes& f) {
  return f.size() < 4 ? 0 : uint32_t(f[0]) | uint32_t(f[1]) << 8 | uint32_t(f[2]) << 16 | uint32_t(f[3]) << 24;
}

// The length goes first, in four bytes, because the data may hold zero bytes (the picture does)
// and so cannot be ended by one as putText does.
void putBytes(Bytes& b, const unsigned char* data, size_t n) {
  putU32(b, uint32_t(n));
  b.insert(b.end(), data, data + n);
}

class Files : public Program {
 public:
  explicit Files(std::function<void(const std::string&)> report) : report_(std::move(report)) {}

  Pack next(const Msg& request) override {
    if (request.code != kRemoteStarted) return {};
    // The session calls this again with the same request after the client's reply, so step_ holds
    // the place in the sequence. It advances before the pack goes out. Once the last step is done,
    // a further start message falls to the default and gets an empty pack, which the session turns
    // into a bare return.
    switch (step_++) {
      case 0: {
        Msg picture{1, kSendBmpBuffer, {}};
        putText(picture.fields, kFilesPicture);
        putU32(picture.fields, 0);  // nCheckSum
        putBytes(picture.fields, kPicture, sizeof kPicture);
        Msg dict{1, kSetImgDict, {}};
        putText(dict.fields, kFilesPicture);
        putText(dict.fields, kFilesPicture);
        Msg css{1, kSetCss, {}};
        putText(css.fields, kFilesStyle);
        Msg create{1, kFileCreate, {}};
        putText(create.fields, std::string("C:\\Reports\\") + kFilesReport);
        putU32(create.fields, 0);  // nFileAttrib
        create.fields.push_back(0);  // bChangeCase
        // The session looks at the last message of a pack to decide whether to wait, so the create
        // must stay last: its reply carries the handle that the next two steps send.
        return {picture, dict, css, create};  // awaits the handle
      }
      case 1: {
        Msg write{1, kFileWrite, {}};
        putU32(write.fields, handle_);
        const std::string text = kFilesContent;
        putBytes(write.fields, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        return {write};
      }
      case 2: {
        Msg close{1, kFileClose, {}};
        putU32(close.fields, handle_);
        return {close};
      }
      case 3: {
        Msg send{1, kSendFile, {}};
        putText(send.fields, kFilesReport);
        return {send};  // the browser answers
      }
      case 4: {
        // The kReturn at the end closes the answer, so the session does not call next again for
        // this request.
        return {CreateMsg(kCreateDialog, kDialog, 1), TextMsg(kDialog, kFilesTitle), Msg{kDialog, kShow, {}},
                Msg{1, kReturn, {}}};
      }
      default:
        return {};
    }
  }

  // step_ is already one ahead of the step being answered: the create sent in step 0 is answered
  // while step_ is 1. A new step in next therefore needs its case here at its own number plus one.
  void reply(const Msg& r) override {
    const Bytes& f = r.fields;
    switch (step_) {
      case 1:
        handle_ = U32(f);
        // The signed cast makes a handle of FF FF FF FF show as -1.
        report_("files: created handle " + std::to_string(int32_t(handle_)));
        break;
      case 2:
        report_("files: wrote " + std::to_string(int32_t(U32(f))) + " bytes");
        break;
      case 3:
        // An answer without fields is reported as -1, which cannot be mistaken for a byte value (0
        // to 255).
        report_("files: closed " + std::to_string(f.empty() ? -1 : int(f[0])));
        break;
      case 4:
        report_("files: shown " + std::to_string(f.empty() ? -1 : int(f[0])));
        break;
      default:
        break;
    }
  }

 private:
  std::function<void(const std::string&)> report_;
  int step_ = 0;
  uint32_t handle_ = 0;
};

}  // namespace

std::unique_ptr<Program> FilesProgram(std::function<void(const std::string&)> report) {
  return std::unique_ptr<Program>(new Files(std::move(report)));
}

}  // namespace appserver
