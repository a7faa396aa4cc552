// HTTP status codes with their reason phrases and longer descriptions: the
// status line and the error pages take their texts from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace Tessaro {

struct HTTP_SD_s {
  HTTP_SD_s(const char* r, const char* d);
  const char* reason;
  uint64_t reasonLength;
  const char* description;
  uint64_t descriptionLength;
};

class HTTP_Status_t : public std::map<int32_t, HTTP_SD_s*> {
 public:
  HTTP_Status_t();
  virtual ~HTTP_Status_t();
  HTTP_Status_t(const HTTP_Status_t&) = delete;
  HTTP_Status_t& operator=(const HTTP_Status_t&) = delete;

  // Replaces the texts of a code already present. The texts are not copied:
  // they must outlive the table (constant storage).
  void add(int32_t code, const char* reason, const char* description);
  // The code's entry, or the default entry ("Unknow status") for a code not listed.
  const HTTP_SD_s* get(int32_t code) const;
  const HTTP_SD_s* defaultEntry() const { return m_default; }

 private:
  HTTP_SD_s* m_default;
};

}  // namespace Tessaro
