// The Change Language dialog: English and every language file of the languages folder, the
// current language selected. OK stores the choice ("Lang") and asks whether to restart; the
// dialog ends accepted only when the person chose another language and agreed to restart now.
#pragma once

#include <cstdint>

#include <QDialog>
#include <QString>

class QListWidget;

namespace tdv {

class CDlgLanguage : public QDialog {
    Q_OBJECT

public:
    static constexpr int kLanguageList = 1101;
    static constexpr int kCaptionText = 2151;
    static constexpr std::uint32_t kEnglish = 1033;

    // folder: where the "*.lng" files are (languagesFolder() in the program).
    explicit CDlgLanguage(const QString& folder, QWidget* parent = nullptr);

    void accept() override;

    [[nodiscard]] QListWidget* list() const { return m_list; }

private:
    QListWidget* m_list;
    int m_initialRow = -1;
};

} // namespace tdv
