#include "serial/PortListSource.h"

#include <QMetaObject>

#include <exception>
#include <utility>

namespace qx {

PortListSource::PortListSource(PortLister read, QObject* parent)
    : QObject(parent), read_(std::move(read)) {}

std::vector<std::string> PortListSource::names() {
    if (stale_ || !watched_) {
        refresh();
    }
    return names_;
}

void PortListSource::noticeChange() {
    stale_ = true;
    if (refreshPosted_) {
        return;
    }
    refreshPosted_ = true;
    QMetaObject::invokeMethod(
        this,
        [this] {
            refreshPosted_ = false;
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
    stale_ = false;
    std::vector<std::string> names;
    try {
        names = read_ ? read_() : std::vector<std::string>{};
    } catch (const std::exception&) {
        stale_ = true;  // an empty list for now; the next names() asks again
    }
    if (names != names_) {
        names_ = std::move(names);
        emit changed();
    }
}

}  // namespace qx
