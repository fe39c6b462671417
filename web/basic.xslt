<?xml version="1.0" encoding="UTF-8"?>
<!--
  basic.xslt: turns a filled page template (root WYN) into the HTML page of the subscriber web
  interface. The template says what the page shows: its title, menu, forms, tables of rows and
  facts of a named row; the commands fill /WYN/db. Data reaches the page only through value-of
  and attribute values, so text from the core or the browser stays text. Each table or named row
  takes its rows in one pass over /WYN/db/row, never by walking sibling axes, so a page of many
  rows renders in linear time.

  Template elements:
    /WYN/@program                  the program that the page's links and forms go to
    /WYN/title                     the page title
    /WYN/menu/item[@href]          menu links (the session key is added)
    /WYN/form[@name][@action]      a form: field[@name][@type][@label] with an optional value
                                   (or @data: the value of /WYN/db/data[var = @data]),
                                   submit[@label]; data[var='login_message'] below a field is
                                   shown as the form's message; @type "textarea" is a text
                                   area, "accounts" the account selector of /WYN/db/accounts
    /WYN/graph[@href][@title]      the traffic graph image (the session key is added)
    /WYN/facts[@row]/fact[@name]   a named row of /WYN/db shown as label: value lines; the
                                   fact's case[@value] children name its codes; @title heads
                                   them, left out without the row where a missing[@row] of
                                   the same row stands for it
    /WYN/table[@row]/column        the rows of /WYN/db with that row_name, one column per cell;
                                   a cell's row_cols above 1 is the rows it spans; a column
                                   with omit="yes" is left out, one with @zero names time 0
    /WYN/switch[@name][@cmd]       a button that posts name=1 to the command cmd
    /WYN/result[@var]/case[@value] the result code /WYN/db/data[var = @var] as the text of the
                                   case of that value; a case with kind="success" has its own look,
                                   one with kind="notice" a neutral one, and the page's error then
                                   leaves out its advice to try again
    /WYN/text                      a paragraph of fixed text; kind="error" in the error look
    /WYN/value[@var][@label]       the values of /WYN/db/data[var = @var]
    /WYN/period[@cmd]              the report period form: the date selectors of /WYN/db/dates
                                   and the account selector of /WYN/db/accounts; a table is
                                   left out while data "data_invisible" is "_YES_";
                                   choice[@name][@label] adds a check box (set when is_graph is 1)
    /WYN/table/tabs[@row]          column heads from the cells of the row @row, between the
                                   table's fixed columns (the traffic classes of a cross table),
                                   each followed by @unit when given
    /WYN/download[@title]          a link to the report download of the period start__ to end__,
                                   left out while they are -1 or /WYN/db has an error
    /WYN/period_graph[@title]      the traffic graph of the period start__ to end__, shown when
                                   is_graph is 1
    /WYN/missing[@row]             its text, shown only when /WYN/db holds no row of that name
                                   (a refused card or registration never looks like success),
                                   with a link when @href and @link are given; alone="yes" makes
                                   it the page's only content below the title; @fault is shown
                                   instead when /WYN/db holds data "core_fault"
    /WYN/back[@label][@delay]      with data "do_redirect" = "yes", a link and a meta refresh
                                   (after @delay seconds) to data "referer" when it is an
                                   http:// or https:// URL; never a script
  A form's login field may carry data "http_referer": posted back as a hidden input.
  The command's output node /WYN/db may carry error="ERROR": shown as a message; a table's
  @empty text is then left out.
-->
<xsl:stylesheet version="1.0" xmlns:xsl="http://www.w3.org/1999/XSL/Transform">
  <xsl:output method="html" encoding="UTF-8" indent="no" doctype-system="about:legacy-compat"/>

  <xsl:param name="skey__" select="'00000000000000000000000000000000'"/>
  <xsl:param name="cur_lang" select="'en'"/>
  <!-- The period of a report as Unix times (-1: none chosen) and the day report's graph switch. -->
  <xsl:param name="start__" select="-1"/>
  <xsl:param name="end__" select="-1"/>
  <xsl:param name="is_graph" select="0"/>

  <xsl:variable name="program">
    <xsl:choose>
      <xsl:when test="/WYN/@program"><xsl:value-of select="/WYN/@program"/></xsl:when>
      <xsl:otherwise>selfcare</xsl:otherwise>
    </xsl:choose>
  </xsl:variable>
  <xsl:variable name="has_session" select="$skey__ != '00000000000000000000000000000000'"/>

  <xsl:template match="/">
    <html lang="{$cur_lang}">
      <head>
        <!-- Phones lay the page out at their own width instead of shrinking a wide one. -->
        <meta name="viewport" content="width=device-width, initial-scale=1"/>
        <!-- The page is sent with no-store, yet a browser may keep it whole for Back (its
             back-forward cache), which would show the account again after the logout. Such a
             page is hidden as it goes and asked for again when it comes back: the server then
             shows it afresh, or the login form once the session has ended. A fixed text: no
             data of the page ever reaches a script. -->
        <script>addEventListener("pagehide", function (e) { if (e.persisted) document.documentElement.hidden = true; });
addEventListener("pageshow", function (e) { if (e.persisted) location.reload(); });</script>
        <title><xsl:value-of select="/WYN/title"/></title>
        <style>
          body { font-family: sans-serif; margin: 0; color: #222; }
          header { background: #234; color: #fff; padding: 0.6em 1em; }
          header h1 { margin: 0; font-size: 1.3em; }
          nav { background: #e8edf2; padding: 0.4em 1em; }
          nav a { margin-right: 1.2em; display: inline-block; white-space: nowrap; }
          main { padding: 1em; }
          table { border-collapse: collapse; margin: 0.5em 0 1.2em; }
          th, td { border: 1px solid #bbb; padding: 0.2em 0.6em; }
          th { background: #eef; }
          .error, .message { border: 1px solid #c33; background: #fee; padding: 0.5em; }
          .success { border: 1px solid #393; background: #efe; padding: 0.5em; }
          .notice { border: 1px solid #99a; background: #f4f4f6; padding: 0.5em; }
          .facts th { text-align: left; }
          /* A login or a name of one long word breaks inside the word rather than widen the
             page. */
          .facts td { overflow-wrap: anywhere; }
          form.page-form label { display: inline-block; min-width: 7em; }
          /* A form is a table: each field's label in the first column, its inputs in the
             second, as wide as the longest label needs. A line without a leading label (a
             check box, the submit button) starts in the second column. */
          form.page-form { display: table; border-spacing: 0 0.3em; }
          form.page-form > div { display: table-row; }
          form.page-form > div > label:first-child { display: table-cell; padding-right: 0.6em; }
          form.page-form > div:not(:has(> label:first-child))::before { content: ""; display: table-cell; }
          form.page-form > p { display: table-caption; }
          form.page-form textarea { vertical-align: top; }
          /* A table wider than the page scrolls in its own box: the page never scrolls
             sideways. One of ten columns or more (the traffic records) is set closer, each
             cell on one line, so that it fits a window of 1024 px. */
          table.rows { display: block; max-width: 100%; overflow-x: auto; }
          img { max-width: 100%; height: auto; }
          table.rows:has(tr > :nth-child(10)) { font-size: 0.875em; }
          table.rows:has(tr > :nth-child(10)) :is(th, td) { padding: 0.2em 0.3em; }
          table.rows:has(tr > :nth-child(10)) td { white-space: nowrap; }
          /* Phones: each label of a form stands above its field, and fields take the text's
             size, which a phone would otherwise zoom to when one is touched. */
          @media (max-width: 600px) {
            input, select, textarea { font-size: 1rem; }
            form.page-form, form.page-form > div,
            form.page-form > div > label:first-child { display: block; }
            form.page-form > div:not(:has(> label:first-child))::before { content: none; }
            form.page-form > div { margin: 0.4em 0; }
            form.page-form textarea { max-width: 100%; box-sizing: border-box; }
            /* A finger's target: each menu link and check box at least 24 px square. */
            nav a { padding: 0.3em 0; }
            input[type=checkbox] { width: 1.5rem; height: 1.5rem; vertical-align: middle; }
          }
        </style>
      </head>
      <body>
        <header><h1 id="title"><xsl:value-of select="/WYN/title"/></h1></header>
        <!-- A text for a missing row that stands alone replaces the whole page below the
             title: its menu and the error would lead nowhere. -->
        <xsl:variable name="alone"
                      select="/WYN/missing[@alone = 'yes'][not(@row = /WYN/db/row/row_name)]"/>
        <xsl:choose>
          <xsl:when test="$alone">
            <main><xsl:apply-templates select="$alone"/></main>
          </xsl:when>
          <xsl:otherwise>
            <xsl:apply-templates select="/WYN/menu"/>
            <main>
              <xsl:if test="/WYN/db/@error">
                <!-- A page that shows a notice says what its request may have done: trying
                     again could repeat it (a card, a message) or be refused (a password). -->
                <xsl:variable name="notice">
                  <xsl:for-each select="/WYN/result">
                    <xsl:variable name="code"
                                  select="/WYN/db/data[var = current()/@var]/value[1]"/>
                    <xsl:if test="case[@kind = 'notice'][@value = $code]">1</xsl:if>
                  </xsl:for-each>
                </xsl:variable>
                <p class="error" id="error">The billing system could not answer this request in
                  full; the page may be incomplete.<xsl:if test="$notice = ''">
                    <xsl:text> Please try again later.</xsl:text>
                  </xsl:if></p>
              </xsl:if>
              <xsl:apply-templates select="/WYN/*[not(self::title or self::menu or self::db)]"/>
            </main>
          </xsl:otherwise>
        </xsl:choose>
      </body>
    </html>
  </xsl:template>

  <!-- A link into the program: href + ("?" or "&") + the session key. -->
  <xsl:template name="keyed-href">
    <xsl:param name="href"/>
    <xsl:choose>
      <xsl:when test="contains($href, '?')">
        <xsl:value-of select="concat($href, '&amp;skey=', $skey__)"/>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="concat($href, '?skey=', $skey__)"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="menu">
    <nav>
      <!-- The key is joined in one expression: a call of keyed-href per item cost more than
           the rest of the link. -->
      <xsl:for-each select="item">
        <a href="{concat(@href, substring('?&amp;', 1 + contains(@href, '?'), 1), 'skey=', $skey__)}">
          <xsl:if test="@id"><xsl:attribute name="id"><xsl:value-of select="@id"/></xsl:attribute></xsl:if>
          <xsl:value-of select="."/>
        </a>
      </xsl:for-each>
    </nav>
  </xsl:template>

  <!-- kind="error": in the look of the page's error message. -->
  <xsl:template match="text">
    <p>
      <xsl:if test="@kind = 'error'"><xsl:attribute name="class">error</xsl:attribute></xsl:if>
      <xsl:value-of select="."/>
    </p>
  </xsl:template>

  <!-- Forms. Passwords stay out of URLs: forms post unless the template says otherwise. -->
  <xsl:template match="form">
    <form class="page-form" name="{@name}" id="form-{@name}">
      <xsl:attribute name="action">
        <xsl:choose>
          <xsl:when test="@action"><xsl:value-of select="@action"/></xsl:when>
          <xsl:otherwise><xsl:value-of select="$program"/></xsl:otherwise>
        </xsl:choose>
      </xsl:attribute>
      <xsl:attribute name="method">
        <xsl:choose>
          <xsl:when test="@method = 'get'">get</xsl:when>
          <xsl:otherwise>post</xsl:otherwise>
        </xsl:choose>
      </xsl:attribute>
      <xsl:for-each select="field/data[var = 'login_message']/value">
        <p class="message" id="login-message">
          <xsl:call-template name="login-message">
            <xsl:with-param name="code" select="."/>
          </xsl:call-template>
        </p>
      </xsl:for-each>
      <xsl:if test="$has_session">
        <input type="hidden" name="skey" value="{$skey__}"/>
      </xsl:if>
      <xsl:apply-templates select="field/data[var = 'http_referer']" mode="referer"/>
      <xsl:apply-templates select="field"/>
      <xsl:for-each select="submit">
        <div><input type="submit" id="{concat('submit-', ../@name)}" value="{@label}"/></div>
      </xsl:for-each>
    </form>
  </xsl:template>

  <!-- A field's value: its own value child, or with @data the command's data of that name. -->
  <xsl:template name="field-value">
    <xsl:choose>
      <xsl:when test="@data">
        <xsl:value-of select="/WYN/db/data[var = current()/@data]/value[last()]"/>
      </xsl:when>
      <xsl:otherwise><xsl:value-of select="value[last()]"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="field[@type = 'hidden']">
    <input type="hidden" name="{@name}">
      <xsl:attribute name="value"><xsl:call-template name="field-value"/></xsl:attribute>
    </input>
  </xsl:template>

  <xsl:template match="field[@type = 'textarea']">
    <div>
      <label for="field-{@name}"><xsl:value-of select="@label"/></label>
      <textarea id="field-{@name}" name="{@name}" rows="6" cols="60">
        <xsl:call-template name="field-value"/>
      </textarea>
    </div>
  </xsl:template>

  <!-- The account selector of /WYN/db/accounts as a field of the form. -->
  <xsl:template match="field[@type = 'accounts']">
    <div>
      <label for="field-account"><xsl:value-of select="@label"/></label>
      <xsl:apply-templates select="/WYN/db/accounts"/>
    </div>
  </xsl:template>

  <xsl:template match="field">
    <div>
      <label for="field-{@name}"><xsl:value-of select="@label"/></label>
      <input id="field-{@name}" name="{@name}">
        <xsl:attribute name="type">
          <xsl:choose>
            <xsl:when test="@type = 'password'">password</xsl:when>
            <xsl:otherwise>text</xsl:otherwise>
          </xsl:choose>
        </xsl:attribute>
        <xsl:if test="(value or @data) and not(@type = 'password')">
          <xsl:attribute name="value"><xsl:call-template name="field-value"/></xsl:attribute>
        </xsl:if>
      </input>
    </div>
  </xsl:template>

  <xsl:template name="login-message">
    <xsl:param name="code"/>
    <xsl:choose>
      <xsl:when test="$code = '13'">Wrong login or password.</xsl:when>
      <xsl:otherwise>
        <xsl:value-of select="concat('The login failed (', $code, ').')"/>
      </xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <xsl:template match="graph">
    <xsl:if test="@title"><h2><xsl:value-of select="@title"/></h2></xsl:if>
    <p>
      <img alt="Traffic graph" id="graph">
        <xsl:attribute name="src">
          <xsl:call-template name="keyed-href">
            <xsl:with-param name="href" select="@href"/>
          </xsl:call-template>
        </xsl:attribute>
      </img>
    </p>
  </xsl:template>

  <!-- A named row: one line per fact that the template lists, in the template's order. -->
  <xsl:template match="facts">
    <xsl:variable name="row" select="/WYN/db/row[row_name = current()/@row][1]"/>
    <!-- Where the template has a text for the row's absence, that text stands in the place of
         the facts and of their heading too: "Your new account" never heads "No account was
         made". -->
    <xsl:if test="@title and ($row or not(/WYN/missing[@row = current()/@row]))">
      <h2><xsl:value-of select="@title"/></h2>
    </xsl:if>
    <xsl:if test="$row">
      <table class="facts" id="facts-{@row}">
        <!-- The name as a string, compared to each param_name: much cheaper than comparing
             node-sets. A fact without a name shows no value. -->
        <xsl:for-each select="fact">
          <xsl:variable name="name" select="string(@name)"/>
          <xsl:variable name="value"
                        select="string($row[current()/@name]/row_params/param_name[. = $name]/../param_value)"/>
          <tr id="fact-{$name}">
            <th><xsl:value-of select="text()"/></th>
            <td>
              <!-- A code shows as the word of its case; a case without a value stands for
                   every other code. No value shows nothing. -->
              <xsl:choose>
                <xsl:when test="case[@value = $value]">
                  <xsl:value-of select="case[@value = $value]"/>
                </xsl:when>
                <xsl:when test="$value != '' and case[not(@value)]">
                  <xsl:value-of select="case[not(@value)]"/>
                </xsl:when>
                <xsl:otherwise><xsl:value-of select="$value"/></xsl:otherwise>
              </xsl:choose>
            </td>
          </tr>
        </xsl:for-each>
      </table>
    </xsl:if>
  </xsl:template>

  <!-- A table of rows: one table row per /WYN/db/row of that row_name, one cell per value. -->
  <xsl:template match="table">
    <xsl:if test="not(/WYN/db/data[var = 'data_invisible']/value = '_YES_')">
      <xsl:apply-templates select="." mode="rows"/>
    </xsl:if>
  </xsl:template>

  <!-- The first column with omit="yes" leaves out its head and the cell of its place in every
       row (a cell that the command always leaves empty); a column with @zero shows that text
       for a time cell of the Unix time 0, which is the first of January 1970, or its eve west
       of Greenwich. A column's place is its position among the columns, so neither goes with
       tabs. The place is a number (0: none) because a test of each cell against a list of
       places made a table of many rows a third slower. -->
  <xsl:template match="table" mode="rows">
    <xsl:variable name="columns" select="column"/>
    <xsl:variable name="omitted" select="count(column[@omit = 'yes'][1]/preceding-sibling::column) +
                                         number(boolean(column[@omit = 'yes']))"/>
    <xsl:variable name="zeros" select="boolean(column[@zero])"/>
    <xsl:if test="@title"><h2><xsl:value-of select="@title"/></h2></xsl:if>
    <table class="rows" id="table-{@row}">
      <xsl:if test="column|tabs">
        <tr><xsl:apply-templates select="column[position() != $omitted]|tabs" mode="head"/></tr>
      </xsl:if>
      <xsl:for-each select="/WYN/db/row[row_name = current()/@row]">
        <tr>
          <xsl:for-each select="row_params/param_value[position() != $omitted]">
            <td>
              <!-- row_cols: the table rows the cell covers; "0" and "1" cover its own row
                   (rowspan="0" would run to the end of the table). -->
              <xsl:if test="@row_cols &gt; 1">
                <xsl:attribute name="rowspan"><xsl:value-of select="@row_cols"/></xsl:attribute>
              </xsl:if>
              <xsl:if test="@align_param">
                <xsl:attribute name="style">
                  <xsl:choose>
                    <xsl:when test="@align_param = 'right'">text-align: right</xsl:when>
                    <xsl:when test="@align_param = 'center'">text-align: center</xsl:when>
                    <xsl:otherwise>text-align: left</xsl:otherwise>
                  </xsl:choose>
                </xsl:attribute>
              </xsl:if>
              <xsl:choose>
                <xsl:when test="@link">
                  <a>
                    <xsl:attribute name="href">
                      <xsl:value-of select="concat($program, '?', @link, '&amp;skey=', $skey__)"/>
                    </xsl:attribute>
                    <xsl:value-of select="."/>
                  </a>
                </xsl:when>
                <xsl:when test="$zeros and (substring-after(., ' ') = '1/1/1970' or
                                            substring-after(., ' ') = '31/12/1969')">
                  <xsl:variable name="column"
                                select="$columns[count(current()/preceding-sibling::param_value) + 1]"/>
                  <xsl:choose>
                    <xsl:when test="$column/@zero"><xsl:value-of select="$column/@zero"/></xsl:when>
                    <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
                  </xsl:choose>
                </xsl:when>
                <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
              </xsl:choose>
            </td>
          </xsl:for-each>
        </tr>
      </xsl:for-each>
    </table>
    <!-- After a failed answer the rows are not all there: no text says there are none. -->
    <xsl:if test="@empty and not(/WYN/db/@error) and not(/WYN/db/row[row_name = current()/@row])">
      <p class="empty"><xsl:value-of select="@empty"/></p>
    </xsl:if>
  </xsl:template>

  <!-- The internet-status switch of the start page. -->
  <xsl:template match="switch">
    <form class="page-form" method="post" action="{$program}" id="form-{@name}">
      <input type="hidden" name="cmd" value="{@cmd}"/>
      <input type="hidden" name="{@name}" value="1"/>
      <xsl:if test="$has_session">
        <input type="hidden" name="skey" value="{$skey__}"/>
      </xsl:if>
      <div><input type="submit" id="submit-{@name}" value="{@label}"/></div>
    </form>
  </xsl:template>

  <!-- A single value of the command: /WYN/db/data[var = @var], its values joined by blanks. -->
  <xsl:template match="value">
    <xsl:variable name="var" select="@var"/>
    <xsl:variable name="data" select="/WYN/db/data[var = $var]"/>
    <xsl:if test="$data">
      <p class="value" id="value-{$var}">
        <xsl:if test="@label"><span class="label"><xsl:value-of select="@label"/>: </span></xsl:if>
        <xsl:for-each select="$data/value">
          <xsl:if test="position() &gt; 1"><xsl:text> </xsl:text></xsl:if>
          <xsl:value-of select="."/>
        </xsl:for-each>
      </p>
    </xsl:if>
  </xsl:template>

  <!-- A result code of the command, /WYN/db/data[var = @var], as the text of its case. -->
  <xsl:template match="result">
    <xsl:variable name="code" select="/WYN/db/data[var = current()/@var]/value[1]"/>
    <xsl:if test="$code">
      <!-- A success stands apart from the failures: its own class and look; so does a notice,
           a result that is neither (a request sent whose outcome the page cannot know). -->
      <p class="message" id="result-{@var}">
        <xsl:if test="case[@value = $code]/@kind = 'success'">
          <xsl:attribute name="class">success</xsl:attribute>
        </xsl:if>
        <xsl:if test="case[@value = $code]/@kind = 'notice'">
          <xsl:attribute name="class">notice</xsl:attribute>
        </xsl:if>
        <xsl:choose>
          <xsl:when test="case[@value = $code]">
            <xsl:value-of select="normalize-space(case[@value = $code])"/>
          </xsl:when>
          <xsl:otherwise><xsl:value-of select="concat('Result: ', $code)"/></xsl:otherwise>
        </xsl:choose>
      </p>
    </xsl:if>
  </xsl:template>

  <!-- The report period: the date selectors of /WYN/db/dates posted to the command @cmd. -->
  <xsl:template match="period">
    <xsl:variable name="dates" select="/WYN/db/dates"/>
    <form class="page-form period" method="post" action="{$program}" id="form-period">
      <input type="hidden" name="cmd" value="{@cmd}"/>
      <xsl:if test="$has_session">
        <input type="hidden" name="skey" value="{$skey__}"/>
      </xsl:if>
      <div>
        <label>From</label>
        <xsl:call-template name="date-selects">
          <xsl:with-param name="dates" select="$dates"/>
          <xsl:with-param name="side" select="'s_'"/>
        </xsl:call-template>
      </div>
      <div>
        <label>To</label>
        <xsl:call-template name="date-selects">
          <xsl:with-param name="dates" select="$dates"/>
          <xsl:with-param name="side" select="'e_'"/>
        </xsl:call-template>
      </div>
      <xsl:if test="/WYN/db/accounts">
        <div>
          <label for="field-account">Account</label>
          <xsl:apply-templates select="/WYN/db/accounts"/>
        </div>
      </xsl:if>
      <xsl:apply-templates select="choice" mode="period"/>
      <div><input type="submit" id="submit-period" value="Show"/></div>
    </form>
    <xsl:variable name="from" select="/WYN/db/data[var = 'cur_period_start']/value"/>
    <xsl:variable name="to" select="/WYN/db/data[var = 'cur_period_end']/value"/>
    <xsl:if test="$from">
      <p class="value" id="period-shown">
        <xsl:value-of select="concat('Period: ', $from, ' to ', $to)"/>
      </p>
    </xsl:if>
  </xsl:template>

  <!-- Day, month, year, hour and minute selectors of one end of the period. -->
  <xsl:template name="date-selects">
    <xsl:param name="dates"/>
    <xsl:param name="side"/>
    <xsl:call-template name="date-select">
      <xsl:with-param name="options" select="$dates/*[name() = concat($side, 'mday')]"/>
    </xsl:call-template>
    <xsl:call-template name="date-select">
      <xsl:with-param name="options" select="$dates/*[name() = concat($side, 'mon')]"/>
    </xsl:call-template>
    <xsl:call-template name="date-select">
      <xsl:with-param name="options" select="$dates/*[name() = concat($side, 'year')]"/>
    </xsl:call-template>
    <xsl:call-template name="date-select">
      <xsl:with-param name="options" select="$dates/*[name() = concat($side, 'hour')]"/>
    </xsl:call-template>
    <xsl:call-template name="date-select">
      <xsl:with-param name="options" select="$dates/*[name() = concat($side, 'min')]"/>
    </xsl:call-template>
  </xsl:template>

  <xsl:template name="date-select">
    <xsl:param name="options"/>
    <xsl:if test="$options">
      <xsl:variable name="field" select="name($options[1])"/>
      <select name="{$field}" id="field-{$field}">
        <xsl:for-each select="$options">
          <option>
            <xsl:attribute name="value">
              <xsl:choose>
                <xsl:when test="@value"><xsl:value-of select="@value"/></xsl:when>
                <xsl:otherwise><xsl:value-of select="."/></xsl:otherwise>
              </xsl:choose>
            </xsl:attribute>
            <xsl:if test="@selected = '1'">
              <xsl:attribute name="selected">selected</xsl:attribute>
            </xsl:if>
            <xsl:call-template name="month-name">
              <xsl:with-param name="text" select="string(.)"/>
            </xsl:call-template>
          </option>
        </xsl:for-each>
      </select>
    </xsl:if>
  </xsl:template>

  <xsl:template name="month-name">
    <xsl:param name="text"/>
    <xsl:choose>
      <xsl:when test="$text = 'M_JANUARY'">January</xsl:when>
      <xsl:when test="$text = 'M_FEBRUARY'">February</xsl:when>
      <xsl:when test="$text = 'M_MARCH'">March</xsl:when>
      <xsl:when test="$text = 'M_APRIL'">April</xsl:when>
      <xsl:when test="$text = 'M_MAY'">May</xsl:when>
      <xsl:when test="$text = 'M_JUNE'">June</xsl:when>
      <xsl:when test="$text = 'M_JULY'">July</xsl:when>
      <xsl:when test="$text = 'M_AUGUST'">August</xsl:when>
      <xsl:when test="$text = 'M_SEPTEMBER'">September</xsl:when>
      <xsl:when test="$text = 'M_OCTOBER'">October</xsl:when>
      <xsl:when test="$text = 'M_NOVEMBER'">November</xsl:when>
      <xsl:when test="$text = 'M_DECEMBER'">December</xsl:when>
      <xsl:otherwise><xsl:value-of select="$text"/></xsl:otherwise>
    </xsl:choose>
  </xsl:template>

  <!-- The account selector of /WYN/db/accounts, posted as "account". -->
  <xsl:template match="accounts">
    <select name="account" id="field-account">
      <xsl:for-each select="accounts_list">
        <option value="{.}">
          <xsl:if test="@selected = '1'"><xsl:attribute name="selected">selected</xsl:attribute></xsl:if>
          <xsl:value-of select="."/>
        </option>
      </xsl:for-each>
    </select>
  </xsl:template>

  <!-- Reports of a period. -->

  <!-- Column heads from the cells of one row of /WYN/db, such as the traffic classes. -->
  <xsl:template match="column" mode="head">
    <th><xsl:value-of select="."/></th>
  </xsl:template>

  <!-- @unit follows each head, as in "world, MB". -->
  <xsl:template match="tabs" mode="head">
    <xsl:variable name="unit" select="string(@unit)"/>
    <xsl:for-each select="/WYN/db/row[row_name = current()/@row][1]/row_params/param_value">
      <th>
        <xsl:value-of select="."/>
        <xsl:if test="$unit != ''"><xsl:value-of select="concat(', ', $unit)"/></xsl:if>
      </th>
    </xsl:for-each>
  </xsl:template>

  <!-- A check box of the period form, such as display_graph. -->
  <xsl:template match="choice" mode="period">
    <div>
      <input type="checkbox" name="{@name}" id="field-{@name}" value="1">
        <xsl:if test="$is_graph = 1"><xsl:attribute name="checked">checked</xsl:attribute></xsl:if>
      </input>
      <label for="field-{@name}"><xsl:value-of select="@label"/></label>
    </div>
  </xsl:template>

  <!-- Not after a failed answer: the file would not hold what the page failed to show. -->
  <xsl:template match="download">
    <xsl:if test="$start__ != -1 and $end__ != -1 and not(/WYN/db/@error)">
      <p>
        <a id="download">
          <xsl:attribute name="href">
            <xsl:value-of select="concat($program, '?cmd=download&amp;start=', $start__, '&amp;end=',
                                         $end__, '&amp;skey=', $skey__)"/>
          </xsl:attribute>
          <xsl:value-of select="@title"/>
        </a>
      </p>
    </xsl:if>
  </xsl:template>

  <xsl:template match="period_graph">
    <xsl:if test="$is_graph = 1 and $start__ != -1">
      <xsl:if test="@title"><h2><xsl:value-of select="@title"/></h2></xsl:if>
      <p>
        <img alt="Traffic graph" id="period-graph">
          <xsl:attribute name="src">
            <xsl:value-of select="concat($program, '?cmd=graph&amp;start=', $start__, '&amp;end=',
                                         $end__, '&amp;skey=', $skey__)"/>
          </xsl:attribute>
        </img>
      </p>
    </xsl:if>
  </xsl:template>

  <!-- Card pages. -->

  <!-- The referring page of a card login form, posted back with the form. -->
  <xsl:template match="data" mode="referer">
    <input type="hidden" name="http_referer" value="{value[1]}"/>
  </xsl:template>

  <!-- The text of a row that the command did not add; @fault in its stead, in the error look,
       when the command found the core failing (data "core_fault"): a failure is not a refusal. -->
  <xsl:template match="missing">
    <xsl:if test="not(/WYN/db/row[row_name = current()/@row])">
      <xsl:choose>
        <xsl:when test="@fault and /WYN/db/data[var = 'core_fault']">
          <p class="error" id="fault-{@row}"><xsl:value-of select="@fault"/></p>
        </xsl:when>
        <xsl:otherwise>
          <p class="missing" id="missing-{@row}"><xsl:value-of select="."/></p>
        </xsl:otherwise>
      </xsl:choose>
      <xsl:if test="@href">
        <p><a id="missing-{@row}-link" href="{@href}"><xsl:value-of select="@link"/></a></p>
      </xsl:if>
    </xsl:if>
  </xsl:template>

  <!-- Back to the referring page of a fresh card login: only to an http(s) URL. -->
  <xsl:template match="back">
    <xsl:variable name="url" select="string(/WYN/db/data[var = 'referer']/value[1])"/>
    <xsl:if test="/WYN/db/data[var = 'do_redirect']/value = 'yes' and
                  (starts-with($url, 'http://') or starts-with($url, 'https://'))">
      <meta http-equiv="refresh" content="{concat(@delay, ';url=', $url)}"/>
      <p class="value" id="back"><a id="back-link" href="{$url}"><xsl:value-of select="@label"/></a></p>
    </xsl:if>
  </xsl:template>

  <xsl:template match="*"/>
</xsl:stylesheet>
