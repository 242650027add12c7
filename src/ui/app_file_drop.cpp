/*
 * Connects the panel's file drop interfaces to the transfer service held by the App. appFileDrop
 * wraps the App in a source, whose Files and Existing hand out a new thin adapter on each
 * successful call; the adapter forwards requests to the xfer handlers. An adapter keeps nothing
 * but a shared pointer to the service, so separate adapters over one service show the same
 * transfers and settings.
 */
#include "ui/app_file_drop.h"

#include <nlohmann/json.hpp>

#include "app/app.h"
#include "xfer/http.h"

namespace korvane::ui {

namespace {

class ServiceFileDrop final : public FileDrop {
 public:
  explicit ServiceFileDrop(std::shared_ptr<xfer::Service> s) : s_(std::move(s)) {}
  void HandleSend(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) override {
    xfer::HandleSend(*s_, req, res, body);
  }
  void HandleRespond(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) override {
    xfer::HandleRespond(*s_, req, res, body);
  }
  void HandleCancel(const httplib::Request& req, httplib::Response& res, const httplib::ContentReader& body) override {
    xfer::HandleCancel(*s_, req, res, body);
  }
  void SetAuto(bool enabled) override { s_->SetAuto(enabled); }
  bool Auto() const override { return s_->Auto(); }
  nlohmann::ordered_json Items() const override { return xfer::itemsJson(s_->Items()); }
  // Asked afresh on each call, so the answer follows the listener as it starts and stops.
  bool Receiving() const override { return !s_->ListenAddress().empty(); }

 private:
  const std::shared_ptr<xfer::Service> s_;
};

class AppFileDropSource final : public FileDropSource {
 public:
  explicit AppFileDropSource(std::shared_ptr<app::App> app) : app_(std::move(app)) {}
  std::shared_ptr<FileDrop> Files() override { return std::make_shared<ServiceFileDrop>(app_->Files()); }
  std::shared_ptr<FileDrop> Existing() const override {
    auto s = app_->madeFiles();
    // A null service must give a null adapter, because the adapter's methods dereference s_
    // without a check.
    return s ? std::make_shared<ServiceFileDrop>(std::move(s)) : nullptr;
  }

 private:
  const std::shared_ptr<app::App> app_;
};

}  // namespace

std::shared_ptr<FileDropSource> appFileDrop(std::shared_ptr<app::App> app) {
  return std::make_shared<AppFileDropSource>(std::move(app));
}

}  // namespace korvane::ui
