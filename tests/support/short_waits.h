// Shortens the login answer wait and the data wait for one test, restoring both afterwards.
#pragma once

#include <chrono>

#include "lib_comm/msgmanager.h"
#include "remote/climanager.h"

class ShortWaits {
 public:
  ShortWaits(std::chrono::milliseconds login, std::chrono::milliseconds data)
      : login_(login::AnswerWait()), data_(tMsgManager::DataWait()) {
    login::SetAnswerWait(login);
    tMsgManager::SetDataWait(data);
  }
  ~ShortWaits() {
    login::SetAnswerWait(login_);
    tMsgManager::SetDataWait(data_);
  }
  ShortWaits(const ShortWaits&) = delete;
  ShortWaits& operator=(const ShortWaits&) = delete;

 private:
  std::chrono::milliseconds login_;
  std::chrono::milliseconds data_;
};
