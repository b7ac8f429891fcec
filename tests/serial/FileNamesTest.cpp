#include "serial/FileNames.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>

#include <gtest/gtest.h>

#include <cstdio>

#include "download/FilePath.h"

namespace qx {
namespace {

// A name as Qt has it (a drop, the command line, a folder shown in a window) reaches the plain
// core's file functions and comes back as the same name: a folder named in Chinese or with
// accents opens on Windows too, where a name read in the ANSI code page would not be found.
TEST(FileNames, ANonAsciiNameFromQtOpensInTheCoreAndComesBackUnchanged) {
    QTemporaryDir dir;
    ASSERT_TRUE(dir.isValid());
    for (const QString& folder :
         {QStringLiteral("固件"), QStringLiteral("Prüfung"), QStringLiteral("plain")}) {
        SCOPED_TRACE(folder.toStdString());
        ASSERT_TRUE(QDir(dir.path()).mkdir(folder));
        const QString path = QDir(dir.path()).filePath(folder + QStringLiteral("/QX.eep"));
        QFile file(path);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write(":00000001FF\n");
        file.close();

        const std::string bytes = fileNameBytes(path);
        EXPECT_EQ(fileNameText(bytes), path);
        std::FILE* opened = openFile(bytes, "rb");
        ASSERT_NE(opened, nullptr);
        char text[16] = {};
        EXPECT_EQ(std::fread(text, 1, sizeof text - 1, opened), 12u);
        std::fclose(opened);
        EXPECT_STREQ(text, ":00000001FF\n");
    }
}

}  // namespace
}  // namespace qx
