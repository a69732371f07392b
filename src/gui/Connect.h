#pragma once
// The Login dialog: the engine's host and password, and whether to connect automatically.

#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>

#include "gui/BaseDialogInput.h"

namespace GUI {

class TfmConnect : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmConnect(QWidget* parent = nullptr);

  QComboBox* cmbHostName;
  QLineEdit* lePassword;
  QCheckBox* cbAutoConnect;

protected:
  void Validate() override;
};

}  // namespace GUI
