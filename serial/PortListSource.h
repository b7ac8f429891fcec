#pragma once

#include <QObject>

#include <string>
#include <vector>

#include "link/Discovery.h"
#include "link/PortMatch.h"

namespace qx {

// The port list as the system last gave it, asked for again only when the system has said it
// may have changed (PortNotices). Discovery still reads the list before every pass, but a pass
// then costs nothing: asking the system is hundreds of files on Linux, and a program may sit
// searching for hours. Lives on the thread that owns it.
class PortListSource : public QObject {
    Q_OBJECT

  public:
    // `read` asks the system (systemPortInfos in the program). The first names() calls it.
    explicit PortListSource(std::function<std::vector<PortInfo>()> read, QObject* parent = nullptr);
    // A source of names alone, nothing known of their adapters.
    explicit PortListSource(PortLister read, QObject* parent = nullptr);

    // The current list, in the order `read` gives it. Asks the system first when a change was
    // noticed since the last read (or when nothing watches); otherwise only copies the list.
    // A read that throws gives an empty list, and the next names() asks again.
    std::vector<std::string> names();
    // The same read, with what is known of each port.
    std::vector<PortInfo> infos();

    // The system's notice that the list may have changed. The list is read again soon, from
    // the event loop (once for any number of notices that come together), or by the next
    // names() if that comes first; changed() tells when it differs.
    void noticeChange();

    // Whether notices come at all. Without them (no watch could be set up) names() asks the
    // system every time, as a program without notices must. On by default.
    void setWatched(bool watched);
    bool watched() const { return watched_; }

    // How often the system has been asked.
    int reads() const { return reads_; }

  signals:
    // A read gave a list of names other than the one before.
    void changed();

  private:
    void refresh();

    std::function<std::vector<PortInfo>()> read_;
    std::vector<PortInfo> infos_;
    bool stale_ = true;  // nothing read yet
    bool watched_ = true;
    bool refreshPosted_ = false;
    int reads_ = 0;
};

// What tells a PortListSource that the system's list may have changed.
class PortNotices : public QObject {
    Q_OBJECT

  public:
    using QObject::QObject;

  signals:
    void mayHaveChanged();
    // No more notices will come (the watch failed): the list must be read before every pass.
    void stopped();
};

}  // namespace qx
