/*
 * Puts the answers of the caller's image lookup into shape texts, found by key, and into tree node
 * lists, found by position.
 */
#include "lib/hooks/shape_texts.h"

#include <vector>

#include "lib_base/list.h"
#include "utils/string.h"

namespace {

constexpr char kImageKey[] = "image-file";
constexpr char kStorePrefix[] = "rpo:";
constexpr size_t kNodeTexts = 6;

}  // namespace

// A text without the image key comes back untouched; otherwise it is rebuilt:
// "A=1;;Image-File=rpo:x.png" gives "a=1;image-file=", the URL and ";". If the lookup answers
// empty, the bare name x.png stays.
std::string RewriteShapeText(const std::string& text, const ImageLookup& lookup) {
  std::string lower = text;
  utils::string::to_lower(lower);
  if (lower.find(std::string(kImageKey) + "=") == std::string::npos) return text;
  std::string out;
  for (const std::string& pair : utils::string::split(text, ';')) {
    const size_t eq = pair.find('=');
    if (eq == std::string::npos || eq == 0 || eq + 1 == pair.size()) continue;
    std::string key = pair.substr(0, eq);
    std::string value = pair.substr(eq + 1);
    utils::string::to_lower(key);
    if (key == kImageKey) {
      const size_t at = value.find(kStorePrefix);
      if (at != std::string::npos) value.erase(0, at + sizeof kStorePrefix - 1);
      const std::string url = lookup(value);
      if (!url.empty()) value = url;
    }
    out += key + "=" + value + ";";
  }
  return out;
}

void RewriteTreeNodes(tStringList& nodes, const ImageLookup& lookup) {
  std::vector<std::string> texts;
  texts.reserve(nodes.count > 0 ? size_t(nodes.count) : 0);
  for (const tStringList::Node* n = nodes.head; n != nullptr; n = n->next)
    texts.emplace_back(n->text != nullptr ? n->text : "");
  // Texts come in groups of six, and places 4 and 5 (indexes 4, 5, 10, 11 and so on) take the
  // lookup's answer even when it is empty.
  for (size_t i = 0; i < texts.size(); ++i) {
    if (i % kNodeTexts >= 4) texts[i] = lookup(texts[i]);
  }
  nodes.ClearList();
  for (const std::string& t : texts) nodes.AddString(t.c_str());
}
