/*
 * Builds the modal About window: logo, product name, version, two links and a scrolling legal
 * notice above an OK button. The constructor lays everything out once and leaves the widgets to
 * Qt's parent ownership, and LinkLabel makes both links. A click on a link goes through RunGuarded
 * to ShellOpen, while ShowAbout runs the window and destroys it when it returns.
 */
#include "gui/About.h"

#include <QDialogButtonBox>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QVBoxLayout>

#include "common/Types.h"
#include "console/About.h"
#include "console/Types.h"
#include "gui/Guard.h"
#include "gui/Icons.h"

namespace GUI {
namespace {

QLabel* LinkLabel(const QString& caption, const char* address, QWidget* parent) {
  auto* label = new QLabel(parent);
  label->setTextFormat(Qt::RichText);
  // The label reads rich text, so the caption is escaped; the address goes into the markup as it
  // stands. One arg call fills both places at once, so a "%2" inside an address, as in "%20", is
  // not mistaken for the caption's place.
  label->setText(QStringLiteral("<a href=\"%1\">%2</a>").arg(QString::fromLatin1(address), caption.toHtmlEscaped()));
  label->setToolTip(QString::fromLatin1(address));
  label->setCursor(Qt::PointingHandCursor);
  label->setTextInteractionFlags(Qt::LinksAccessibleByMouse | Qt::LinksAccessibleByKeyboard);
  // QLabel emits linkActivated only while it does not open external links itself, which is its
  // default; switching that on would bypass the guard.
  QObject::connect(label, &QLabel::linkActivated, label,
                   [](const QString& link) { RunGuarded([&] { ShellOpen(link.toStdString()); }); });
  return label;
}

}  // namespace

TfmAbout::TfmAbout(QWidget* parent) : QDialog(parent) {
  setWindowTitle(tr("About %1").arg(QStringLiteral("Pacewell")));
  auto* outer = new QVBoxLayout(this);
  outer->setContentsMargins(10, 10, 10, 10);
  outer->setSpacing(10);

  auto* head = new QHBoxLayout;
  head->setSpacing(14);
  imLogo = new QLabel(this);
  imLogo->setFixedSize(64, 64);
  imLogo->setPixmap(IconPixmap(QStringLiteral("pacewell"), 64, devicePixelRatioF()));
  head->addWidget(imLogo, 0, Qt::AlignTop);

  auto* texts = new QVBoxLayout;
  texts->setSpacing(4);
  lbProductName = new QLabel(QStringLiteral("Tervane Pacewell"), this);
  QFont bold = lbProductName->font();
  bold.setBold(true);
  bold.setPointSizeF(bold.pointSizeF() * 1.3);
  lbProductName->setFont(bold);
  texts->addWidget(lbProductName);
  lbVerInfo = new QLabel(QString::fromStdString(AboutVersionText(Common::GetFileVersionString())), this);
  // Plain text keeps the version string from being read as markup.
  lbVerInfo->setTextFormat(Qt::PlainText);
  lbVerInfo->setTextInteractionFlags(Qt::TextSelectableByMouse);
  texts->addWidget(lbVerInfo);
  auto* links = new QHBoxLayout;
  links->setSpacing(16);
  lbWebSite = LinkLabel(tr("Web-site"), WebSiteAddress, this);
  lbContact = LinkLabel(tr("Contact us"), SupportAddress, this);
  links->addWidget(lbWebSite);
  links->addWidget(lbContact);
  // Both labels are created in any case, so the members are valid; one whose address is empty is
  // hidden.
  lbWebSite->setVisible(*WebSiteAddress != '\0');
  lbContact->setVisible(*SupportAddress != '\0');
  links->addStretch(1);
  texts->addLayout(links);
  head->addLayout(texts, 1);
  outer->addLayout(head);

  mmLegal = new QPlainTextEdit(this);
  mmLegal->setReadOnly(true);
  mmLegal->setLineWrapMode(QPlainTextEdit::WidgetWidth);
  mmLegal->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
  mmLegal->setPlainText(QString::fromStdString(LegalNotice()));
  mmLegal->setMinimumSize(460, 220);
  outer->addWidget(mmLegal, 1);

  auto* buttons = new QDialogButtonBox(this);
  btnOK = buttons->addButton(tr("&OK"), QDialogButtonBox::AcceptRole);
  btnOK->setDefault(true);
  buttons->setCenterButtons(true);
  outer->addWidget(buttons);
  // OK is the cancel button too: Escape closes the window the same way.
  connect(buttons, &QDialogButtonBox::accepted, this, &QDialog::accept);
  resize(520, 420);
}

void TfmAbout::ShowAbout(QWidget* parent) {
  // exec blocks until the window closes, so a local object lives long enough.
  TfmAbout about(parent);
  about.exec();
}

}  // namespace GUI
