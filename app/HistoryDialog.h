#pragma once
// The History command's dialog: a company's generations, newest first, with a chart of what each night
// added, and the one to restore.
#include "app/Dialogs.h"

#include <QDialog>

#include <optional>
#include <vector>

class QTableWidget;

class HistoryDialog final : public QDialog {
    Q_OBJECT
  public:
    HistoryDialog(QWidget* owner, const std::string& company, const std::vector<GenerationRow>& rows);
    // The chosen row, once the dialog was accepted.
    std::optional<size_t> chosen() const;

  private:
    QTableWidget* table_;
};
