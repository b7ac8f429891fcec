#pragma once

#include <QDir>
#include <QTemporaryDir>

#include <cstdio>
#include <fstream>
#include <iterator>
#include <string>

#include "cli/Console.h"
#include "download/FilePath.h"

namespace qx::test {

// A console's two streams as files in a scratch folder, read back whole: real streams that
// are not a terminal, on every system.
class ConsoleOutput {
  public:
    ConsoleOutput() : out_(open("out")), err_(open("err")) {}
    ~ConsoleOutput() {
        std::fclose(out_);
        std::fclose(err_);
    }
    ConsoleOutput(const ConsoleOutput&) = delete;
    ConsoleOutput& operator=(const ConsoleOutput&) = delete;

    std::FILE* out() { return out_; }
    std::FILE* err() { return err_; }
    std::string outText() { return text(out_, "out"); }
    std::string errText() { return text(err_, "err"); }

  private:
    std::string path(const char* name) const {
        return QDir(dir_.path()).filePath(QLatin1String(name)).toStdString();
    }
    std::FILE* open(const char* name) const { return openFile(path(name), "wb"); }
    std::string text(std::FILE* stream, const char* name) const {
        std::fflush(stream);
        std::ifstream in(filePath(path(name)), std::ios::binary);
        return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    }

    QTemporaryDir dir_;
    std::FILE* out_;
    std::FILE* err_;
};

// A download as the console sees it: two phases, a message in the second.
inline void feedDownload(cli::Console& console) {
    for (int percent : {0, 0, 5, 9, 33, 33, 67}) {
        console.progress("Programming Flash", percent);
    }
    console.progress("Programming EEPROM", 0);
    console.message("Unexpected Response X");
    console.progress("Programming EEPROM", 50);
    console.result("Version 3.0 Programmed");
}

}  // namespace qx::test
