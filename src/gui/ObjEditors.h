#pragma once
// The editors of quotas, quota boosts, schedules (with the weekly grid), bridges, mappings,
// notifications and web files. Each reads an item, shows it and writes it back only after OK
// (TfmBaseObjAdd::Invoke); the checks are those of their OK buttons.

#include <QCheckBox>
#include <QComboBox>
#include <QGroupBox>
#include <QImage>
#include <QLabel>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QRadioButton>
#include <QSpinBox>

#include <functional>
#include <optional>

#include "common/Quota.h"
#include "console/Ctrl.h"
#include "console/ScheduleGrid.h"
#include "gui/BaseObjAdd.h"

namespace GUI {

class TfmQuotasAdd : public TfmBaseObjAdd {
  Q_OBJECT
public:
  explicit TfmQuotasAdd(QWidget* parent = nullptr);
  // Fills the rate lists with the rates the rules use and follows the engine's rate display.
  void SetCtrl(TCtrl& ctrl);

  void LoadFromItem(const Common::TManagedItem& item) override;
  void SaveToItem(Common::TManagedItem& item) override;

  // The period items map to the quota's periods: per minute, hour, day, week, month, indefinite.
  static Common::TQuotaPeriod PeriodOfItem(int index);
  static int ItemOfPeriod(Common::TQuotaPeriod period);
  void UpdateStates();
  void UpdatePeriodTexts();

  QWidget* tsAdvanced;
  TLabeledEdit* leThreshold;
  QComboBox* cmbPeriod;
  QComboBox* cmbInitialRate;
  QComboBox* cmbReducedRate;
  QRadioButton* rbBytes;
  QRadioButton* rbBits;
  QGroupBox* rgConditionType;
  QRadioButton* rbEither;
  QRadioButton* rbSum;
  QSpinBox* leHours;
  QSpinBox* leMinutes;
  QCheckBox* cbSmoothDrop;
  QComboBox* cmbWeekBeginsOn;
  QComboBox* cmbMonthBeginsOn;

protected:
  void Validate() override;

private:
  const Common::TCommonSettings* FSettings = nullptr;
};

class TfmQuotaBoostAdd : public TfmBaseDialogInput {
  Q_OBJECT
public:
  explicit TfmQuotaBoostAdd(QWidget* parent = nullptr);
  // The boost's volume as typed; valid after OK.
  void ReadThreshold(Common::TVolumeThreshold& threshold) const;

  TLabeledEdit* leThreshold;
  TLabeledEdit* leComment;

protected:
  void Validate() override;
};

// The weekly grid: press on a cell and drag to select or clear a run of cells.
class TScheduleView : public QWidget {
  Q_OBJECT
public:
  explicit TScheduleView(QWidget* parent = nullptr);
  TScheduleGrid& Grid() { return FGrid; }
  const TScheduleGrid& Grid() const { return FGrid; }
  static QColor SelectedColour() { return QColor(173, 255, 47); }
  // Lays the grid out for the current size and font (painting does it too).
  void UpdateLayout();

protected:
  void paintEvent(QPaintEvent* event) override;
  void mousePressEvent(QMouseEvent* event) override;
  void mouseMoveEvent(QMouseEvent* event) override;
  void mouseReleaseEvent(QMouseEvent* event) override;
  void resizeEvent(QResizeEvent* event) override;

private:
  void RepaintCell(const std::optional<TScheduleCell>& cell);
  QString HourLabel(int hour) const;
  TScheduleGrid FGrid;
};

class TfmSchedulesAdd : public TfmBaseObjAdd {
  Q_OBJECT
public:
  explicit TfmSchedulesAdd(QWidget* parent = nullptr);
  void SetCtrl(TCtrl&) {}
  void LoadFromItem(const Common::TManagedItem& item) override;
  void SaveToItem(Common::TManagedItem& item) override;
  TScheduleView* ScheduleView;

protected:
  void Validate() override;
};

class TfmBridgesAdd : public TfmBaseObjAdd {
  Q_OBJECT
public:
  explicit TfmBridgesAdd(QWidget* parent = nullptr);
  void SetCtrl(TCtrl& ctrl);
  void LoadFromItem(const Common::TManagedItem& item) override;
  void SaveToItem(Common::TManagedItem& item) override;
  // The chosen adapter's ID; the one loaded when nothing is chosen.
  uint32_t AdapterID(const QComboBox* combo) const;

  QComboBox* fmAdapterA;
  QComboBox* fmAdapterB;

protected:
  void Validate() override;

private:
  void SelectAdapter(QComboBox* combo, uint32_t id);
  TCtrl* FCtrl = nullptr;
  uint32_t FLoadedA = 0;
  uint32_t FLoadedB = 0;
};

class TfmMappingsAdd : public TfmBaseObjAdd {
  Q_OBJECT
public:
  explicit TfmMappingsAdd(QWidget* parent = nullptr);
  void SetCtrl(TCtrl&) {}
  void LoadFromItem(const Common::TManagedItem& item) override;
  void SaveToItem(Common::TManagedItem& item) override;

  QRadioButton* rbLocalPort;
  QRadioButton* rbRedirectURL;
  QLineEdit* edLocalPort;
  QLineEdit* edRedirectURL;

protected:
  void Validate() override;
};

class TfmNotificationsAdd : public TfmBaseObjAdd {
  Q_OBJECT
public:
  explicit TfmNotificationsAdd(QWidget* parent = nullptr);
  void SetCtrl(TCtrl&) {}
  void LoadFromItem(const Common::TManagedItem& item) override;
  void SaveToItem(Common::TManagedItem& item) override;
  // Replaces the body with the default message of the chosen type.
  void InsertDefaultText();

  QComboBox* cmbNotificationType;
  TLabeledEdit* leSubject;
  QPlainTextEdit* mmBodyText;
  QLabel* lbInsertDefault;

protected:
  void Validate() override;
};

class TfmWebFilesAdd : public TfmBaseObjAdd {
  Q_OBJECT
public:
  // The largest file the page server is given.
  static constexpr qsizetype MaxFileSize = qsizetype{16} << 20;

  explicit TfmWebFilesAdd(QWidget* parent = nullptr);
  void SetCtrl(TCtrl&) {}
  void LoadFromItem(const Common::TManagedItem& item) override;
  void SaveToItem(Common::TManagedItem& item) override;
  // Reads the file into the buffer and names the item after it; a file too large is refused.
  void ChooseFile(const QString& path);
  // Takes the bytes as the file's content (decoding a picture once, here).
  void SetBuffer(const QByteArray& bytes);
  const QByteArray& Buffer() const { return FBuffer; }
  // The decoded picture; null for a file that is no picture (or one that does not decode).
  const QImage& Picture() const { return FPicture; }
  // Whether the page server could serve a file of that name.
  static bool IsServableName(const QString& name);

  QWidget* pbFilePreview;
  QPushButton* btChooseFile;
  // How the open-file prompt is shown (a test replaces it); empty for Cancel.
  std::function<QString(QWidget*)> AskFileName;

protected:
  void Validate() override;

private:
  QByteArray FBuffer;
  QImage FPicture;
};

}  // namespace GUI
