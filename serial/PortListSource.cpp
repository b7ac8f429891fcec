/*
 * Keeps the last port list read through `read_` and reads again only when a notice has marked it
 * stale or when nothing is watched. noticeChange marks the list stale and posts one queued
 * refresh. refresh counts each read, replaces the stored list and emits changed() only when the
 * sequence of names differs.
 */
#include "serial/PortListSource.h"

#include <QMetaObject>

#include <exception>
#include <utility>

namespace qx {

namespace {

// Keeps the read's order, so the same names in a new order count as a change in refresh.
std::vector<std::string> namesOf(const std::vector<PortInfo>& infos) {
    std::vector<std::string> names;
    names.reserve(infos.size());
    for (const PortInfo& info : infos) {
        names.push_back(info.name);
    }
    return names;
}

}  // namespace

PortListSource::PortListSource(std::function<std::vector<PortInfo>()> read, QObject* parent)
    : QObject(parent), read_(std::move(read)) {}

PortListSource::PortListSource(PortLister read, QObject* parent)
    : QObject(parent), read_([read = std::move(read)] {
          std::vector<PortInfo> infos;
          if (read) {
              for (std::string& name : read()) {
                  infos.push_back(portNamed(std::move(name)));
              }
          }
          return infos;
      }) {}

std::vector<std::string> PortListSource::names() {
    return namesOf(infos());
}

std::vector<PortInfo> PortListSource::infos() {
    if (stale_ || !watched_) {
        refresh();
    }
    return infos_;
}

void PortListSource::noticeChange() {
    stale_ = true;
    // Several notices before the event loop runs share this one posted refresh.
    if (refreshPosted_) {
        return;
    }
    refreshPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshPosted_ = false;
            // A names() call in between already read the list and cleared stale_, so no second
            // read happens.
            if (stale_) {
                refresh();
            }
        },
        Qt::QueuedConnection);
}

void PortListSource::setWatched(bool watched) {
    watched_ = watched;
}

void PortListSource::refresh() {
    ++reads_;
    // Cleared before the read so that a throwing read can set it again.
    stale_ = false;
    std::vector<PortInfo> infos;
    try {
        infos = read_ ? read_() : std::vector<PortInfo>{};
    } catch (const std::exception&) {
        stale_ = true;  // an empty list for now; the next names() asks again
    }
    // Only names are compared: a change in adapter details alone emits nothing.
    const bool changedNames = namesOf(infos) != namesOf(infos_);
    infos_ = std::move(infos);
    if (changedNames) {
        emit changed();
    }
}

}  // namespace qx
