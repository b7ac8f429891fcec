#pragma once

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/BootLoader.h"
#include "app/BootMain.h"
#include "serial/ErrorReporter.h"
#include "tests/app/UserScript.h"

namespace qx::test {

// The main window in a folder of its own: the current directory is root_, which holds the
// firmware folder qx-3.0 with the sample QX.hex and QX.eep. What the error reporter says is kept
// in reports; the window probes ports_ (none: nothing answers).
class FolderFixture : public ::testing::Test {
  protected:
    FolderFixture() {
        QDir(root_).mkdir(QStringLiteral("qx-3.0"));
        copySampleFirmware(firmware_.path());
        QDir::setCurrent(root_);
        setErrorReporter([this](const std::string& message) { reports.push_back(message); });
    }
    ~FolderFixture() override {
        setErrorReporter({});
        QDir::setCurrent(previous_);
    }

    static void writeFile(const QString& path, const char* text) {
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        file.write(text);
    }

    // Shown; named: the ports given with --port.
    std::unique_ptr<TForm1> openForm(std::vector<std::string> named = {}) {
        auto form = std::make_unique<TForm1>(
            boot, [this] { return ports_; }, DevicePath(), std::move(named));
        form->show();
        return form;
    }

    QString previous_ = QDir::currentPath();
    QTemporaryDir dir_;
    const QString root_ = QFileInfo(dir_.path()).canonicalFilePath();
    const QDir firmware_{root_ + QStringLiteral("/qx-3.0")};
    std::vector<std::string> ports_;
    std::vector<std::string> reports;
    TBoot boot;
};

}  // namespace qx::test
