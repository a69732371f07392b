// pwhelpgen README.md index.html: renders the README into the HTML page the console's "Help Topics"
// opens, at build time, with the Markdown reader Qt already carries.

#include <QFile>
#include <QGuiApplication>
#include <QRegularExpression>
#include <QSaveFile>
#include <QTextDocument>

#include <cstdio>

int main(int argc, char** argv) {
  QGuiApplication app(argc, argv);
  if (argc != 3) {
    std::fprintf(stderr, "usage: pwhelpgen README.md OUTPUT.html\n");
    return 2;
  }
  QFile in(QString::fromLocal8Bit(argv[1]));
  if (!in.open(QIODevice::ReadOnly)) {
    std::fprintf(stderr, "pwhelpgen: cannot read %s: %s\n", argv[1], qPrintable(in.errorString()));
    return 1;
  }
  QTextDocument document;
  document.setMarkdown(QString::fromUtf8(in.readAll()), QTextDocument::MarkdownDialectGitHub);
  document.setMetaInformation(QTextDocument::DocumentTitle, QStringLiteral("Pacewell"));
  // The writer pins the body to the build machine's default font; a browser's own reads better.
  QString html = document.toHtml();
  html.replace(QRegularExpression(QStringLiteral("<body style=\"[^\"]*\">")),
               QStringLiteral("<body style=\"font-family: sans-serif; max-width: 60em; margin: 1em auto;\">"));
  QSaveFile out(QString::fromLocal8Bit(argv[2]));
  if (!out.open(QIODevice::WriteOnly) || out.write(html.toUtf8()) < 0 || !out.commit()) {
    std::fprintf(stderr, "pwhelpgen: cannot write %s: %s\n", argv[2], qPrintable(out.errorString()));
    return 1;
  }
  return 0;
}
