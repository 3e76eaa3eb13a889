// The person's own dashboard page, for the bar's 📊 and the tray's 「📊 自分の稼働を見る」.
#pragma once

#include <QString>
#include <functional>
#include <string>

#include "core/config/config.hpp"
#include "core/records/storage.hpp"
#include "session/application.hpp"

class QObject;

namespace nordvella {

// Writes the page of this machine's records (no administrator navigation) to data/dashboard/dashboard.html and
// returns its absolute path; throws when it cannot be written.
std::string write_own_page(const Config& cfg, Storage& storage);

// Builds the page on the work lane and hands its path to `open` there. A failure is logged under `logger` and
// handed as a short sentence for the person to `failed`, on the interface thread while `context` lives.
void open_own_page(Application& app, QObject* context, std::function<void(const std::string&)> open,
                   std::function<void(const QString&)> failed, const std::string& logger);

}  // namespace nordvella
