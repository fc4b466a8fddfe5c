/*
 * Paints the path box and runs its in-place editing. A left click on the text lays a QLineEdit
 * over the text area. A click on the arrow also opens a list of history entries as a separate
 * frameless window below the box. The field's key and focus events come back through eventFilter.
 * Enter, Escape, focus loss, hiding, a second click and picking an entry all end in endEdit, which
 * clears both m_edit and m_dropDown and uses m_ending to block re-entry.
 */
#include "views/PathBox.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QListWidget>
#include <QMouseEvent>
#include <QPainter>
#include <QStyle>
#include <QStyleOption>

#include "text/TextIds.h"
#include "text/Texts.h"

namespace tdv {

namespace {

const QColor kEnabledBackground(239, 250, 207);
const QColor kDisabledBackground(243, 243, 243);
const QColor kBorder(214, 214, 214);
const QColor kBarNormal(150, 150, 254);
const QColor kBarFull(224, 100, 100);
const QColor kHintColour(150, 150, 150);
constexpr int kArrowWidth = 24;
constexpr int kArrowMargin = 26;
constexpr int kTextLeft = 10;

} // namespace

CPathBox::CPathBox(QWidget* parent) : QWidget(parent) {
    setFocusPolicy(Qt::StrongFocus);
    setAttribute(Qt::WA_Hover);
    setSizePolicy(QSizePolicy::Expanding, QSizePolicy::Fixed);
    // An empty hint makes the accessible name the not-available text from the start, not an empty
    // string.
    setHint(QString());
}

CPathBox::~CPathBox() {
    delete m_dropDown; // a top-level window, not our child
}

void CPathBox::setPath(const QString& path) {
    m_path = path;
    // The tool tip carries the whole path, since paintEvent cuts it off at the right when it does
    // not fit.
    setToolTip(path);
    update();
}

void CPathBox::setHint(const QString& hint) {
    m_hint = hint;
    setAccessibleName(shownHint());
    update();
}

QString CPathBox::shownHint() const {
    return m_hint.isEmpty() ? QString::fromStdString(LookupText(kTextNotAvailable)) : m_hint;
}

void CPathBox::setPercentage(int percentage) {
    // Out-of-range values are pulled in, not rejected: 130 becomes 100 and -5 becomes 0.
    m_percentage = std::clamp(percentage, 0, 100);
    update();
}

QColor CPathBox::barColor() const {
    // Exactly 90 still uses the normal colour; 91 is the first value drawn in the full colour.
    return m_percentage > 90 ? kBarFull : kBarNormal;
}

QSize CPathBox::sizeHint() const {
    const int height = std::max(30, fontMetrics().height() + 12);
    return {200, height};
}

QRect CPathBox::arrowRect() const {
    // A 24x18 area whose left edge sits kArrowMargin + 4 = 30 px from the right, centred
    // vertically; on a 300x30 box it is (270, 6, 24, 18), and the 16x16 arrow drawn at width - 26
    // lies inside it.
    return {width() - kArrowMargin - 4, (height() - 18) / 2, kArrowWidth, 18};
}

QRect CPathBox::textRect() const {
    // The edit field's area runs from x 7 to the arrow's left edge; on a 300x30 box it is (7, 3,
    // 263, 23). The max calls keep the size from going negative on a very narrow box.
    return {7, 3, std::max(0, arrowRect().left() - 7), std::max(0, height() - 7)};
}

void CPathBox::paintEvent(QPaintEvent* /*event*/) {
    QPainter painter(this);
    painter.fillRect(rect(), isEnabled() ? kEnabledBackground : kDisabledBackground);
    painter.setPen(kBorder);
    painter.drawRect(rect().adjusted(0, 0, -1, -1));
    // Integer share of the full width, e.g. 45 % of a 301 px box gives a 135 px bar in the bottom
    // 2 px.
    const int barWidth = m_percentage * width() / 100;
    painter.fillRect(QRect(0, height() - 2, barWidth, 2), barColor());

    QStyleOption arrow;
    arrow.initFrom(this);
    arrow.rect = QRect(width() - kArrowMargin, (height() - 16) / 2, 16, 16);
    style()->drawPrimitive(QStyle::PE_IndicatorArrowDown, &arrow, &painter, this);

    const QRect text(kTextLeft, 0, std::max(0, arrowRect().left() - kTextLeft), height());
    const bool hasPath = !m_path.isEmpty();
    painter.setPen(hasPath ? QColor(Qt::black) : kHintColour);
    const QString shown =
        fontMetrics().elidedText(hasPath ? m_path : shownHint(), Qt::ElideRight, text.width());
    painter.drawText(text, Qt::AlignVCenter | Qt::AlignLeft | Qt::TextSingleLine, shown);
}

void CPathBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() != Qt::LeftButton) {
        return;
    }
    // The arrow toggles the list; closing it this way commits, like leaving the field.
    if (arrowRect().contains(event->position().toPoint())) {
        if (m_dropDown != nullptr) {
            endEdit(true);
        } else {
            openDropDown();
        }
        return;
    }
    // With the field open, a press outside it commits; otherwise the press opens it.
    if (m_edit != nullptr) {
        endEdit(true);
    } else {
        beginEdit();
    }
}

void CPathBox::beginEdit() {
    // A second call keeps the open field and whatever was typed, which openDropDown relies on.
    if (m_edit != nullptr) {
        return;
    }
    m_edit = new QLineEdit(this);
    m_edit->setFrame(false);
    m_edit->setAccessibleName(shownHint());
    m_edit->setGeometry(textRect());
    m_edit->setText(m_path);
    // The whole path starts selected, so typing replaces it.
    m_edit->selectAll();
    m_edit->installEventFilter(this);
    m_edit->show();
    m_edit->setFocus();
}

void CPathBox::openDropDown() {
    // The list only ever exists alongside an edit field, because endEdit returns early without one
    // and could not close it.
    beginEdit();
    if (m_dropDown != nullptr) {
        return;
    }
    // No parent: a tool-tip top-level window can reach past the box's and the window's bounds.
    // With NoFocus it never takes focus from the field, whose focus loss would commit and close
    // everything.
    m_dropDown = new QListWidget;
    m_dropDown->setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint);
    m_dropDown->setFocusPolicy(Qt::NoFocus);
    m_dropDown->setSelectionBehavior(QAbstractItemView::SelectRows);
    // A null history gives an empty list; the entries are read again on each opening.
    if (m_history != nullptr) {
        for (const std::string& entry : *m_history) {
            m_dropDown->addItem(QString::fromStdString(entry));
        }
    }
    connect(m_dropDown, &QListWidget::itemClicked, this, [this]() { endEdit(true); });
    m_dropDown->setGeometry(
        QRect(mapToGlobal(QPoint(0, height() + 2)), QSize(width(), height() * 6)));
    m_dropDown->show();
}

void CPathBox::moveSelection(int step) {
    if (m_dropDown == nullptr) {
        openDropDown();
    }
    const int count = m_dropDown->count();
    if (count == 0) {
        return;
    }
    // With no current row, currentRow is -1, so both Down and Up land on row 0; at the last row
    // Down stays put.
    const int row = std::clamp(m_dropDown->currentRow() + step, 0, count - 1);
    m_dropDown->setCurrentRow(row);
}

void CPathBox::endEdit(bool commit) {
    // m_ending stops the nested call that the field's focus loss makes while it is hidden here.
    if (m_edit == nullptr || m_ending) {
        return;
    }
    m_ending = true; // closing the field takes its focus, which would commit a second time
    QString chosen;
    // A row counts only if it is both current and selected.
    if (m_dropDown != nullptr) {
        if (QListWidgetItem* item = m_dropDown->currentItem();
            item != nullptr && item->isSelected()) {
            chosen = item->text();
        }
        m_dropDown->hide();
        m_dropDown->deleteLater();
        m_dropDown = nullptr;
    }
    // A history entry picked in the drop-down is shown either way; Escape only drops typing.
    if (!chosen.isEmpty()) {
        setPath(chosen);
    } else if (commit) {
        setPath(m_edit->text());
    }
    m_edit->removeEventFilter(this);
    m_edit->hide();
    m_edit->deleteLater();
    m_edit = nullptr;
    // From hideEvent the box is no longer visible, so focus is not pulled back to it.
    if (isVisible()) {
        setFocus();
    }
    m_ending = false;
    update();
    // A history entry picked while Escape is pressed still becomes the path, but no signal
    // follows.
    if (commit) {
        emit pathChanged();
    }
}

bool CPathBox::eventFilter(QObject* watched, QEvent* event) {
    if (watched == m_edit) {
        if (event->type() == QEvent::KeyPress) {
            const auto* key = static_cast<QKeyEvent*>(event);
            // The handled keys are consumed; all other keys go on to the field.
            switch (key->key()) {
            case Qt::Key_Return:
            case Qt::Key_Enter:
                endEdit(true);
                return true;
            case Qt::Key_Escape:
                endEdit(false);
                return true;
            case Qt::Key_Up:
                moveSelection(-1);
                return true;
            case Qt::Key_Down:
                moveSelection(1);
                return true;
            default:
                break;
            }
        } else if (event->type() == QEvent::FocusOut) {
            // Any focus loss commits, including a click on another widget.
            endEdit(true);
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CPathBox::hideEvent(QHideEvent* event) {
    // Commits an open edit, so the top-level list is not left showing after the box goes away.
    endEdit(true);
    QWidget::hideEvent(event);
}

void CPathBox::changeEvent(QEvent* event) {
    if (event->type() == QEvent::EnabledChange) {
        // Repaints so the background switches between its enabled and disabled colours.
        update();
    }
    QWidget::changeEvent(event);
}

} // namespace tdv
